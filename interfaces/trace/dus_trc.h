/* The trace facility.
 *
 * A trace record is written only after trace_enabled(level) answers nonzero:
 * the caller formats the message with dus_trc_msg and hands it, with its
 * source location and component name, to dus_trc_log. */
#ifndef TRACE_DUS_TRC_H
#define TRACE_DUS_TRC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when tracing at `level` is on. */
int trace_enabled(int level);

/* Formats its further arguments by `format`, as printf does, into storage
 * that the trace library owns, and returns the message. The caller frees
 * nothing; the message stays valid on the calling thread until that thread's
 * next dus_trc_msg call. */
const char* dus_trc_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Writes one trace record: source file path, line, fully qualified function
 * name, component name and message. Returns 0 when the record was written. */
/* Fixed by the platform: the names, and these five arguments in this order. */
int dus_trc_log(const char* file, int line, const char* function, const char* component,
                const char* message);

#ifdef __cplusplus
}
#endif

#endif /* TRACE_DUS_TRC_H */
