/* The trace facility, with a further entry point first and a level query
 * that answers a mask. */
#ifndef PORTABILITY_TRACE_DUS_TRC_H
#define PORTABILITY_TRACE_DUS_TRC_H

#ifdef __cplusplus
extern "C" {
#endif

int trace_set_level(int level);
unsigned trace_enabled(int level);
const char* dus_trc_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
long dus_trc_log(const char* file, int line, const char* function, const char* component,
                 const char* message);

#ifdef __cplusplus
}
#endif

#endif /* PORTABILITY_TRACE_DUS_TRC_H */
