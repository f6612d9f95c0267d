// Host-side API of the trace stand-in.
//
// trace_enabled(level) answers nonzero when `level` is at or below the level
// set here (0, off, by default). dus_trc_log hands each record whole to the
// installed sink, one at a time: records of different threads never
// interleave. The default sink writes one line per record to standard error.
//
// For tests of callers: the nonzero value that trace_enabled answers can be
// chosen, and the calls of the three entry points can be counted per thread.
// Counting is off by default and then costs one relaxed load per call.
#ifndef QEL_PLATFORM_TRACE_H
#define QEL_PLATFORM_TRACE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "qel/platform/api.h"

namespace qel::platform {

struct TraceRecord {
  std::chrono::system_clock::time_point time;
  std::thread::id thread;
  std::string component;
  std::string file;
  int line = 0;
  std::string function;
  std::string message;
};

using TraceSink = std::function<void(const TraceRecord&)>;

// Tracing at levels 1..level is on; 0 turns it off.
QEL_PLATFORM_API void setTraceLevel(int level);
QEL_PLATFORM_API int traceLevel();

// The value trace_enabled answers for an enabled level: 1 by default; any
// nonzero `answer`. A zero `answer` restores 1.
QEL_PLATFORM_API void setTraceEnabledAnswer(int answer);

// Calls of trace_enabled, dus_trc_msg and dus_trc_log made by one thread
// while counting was on.
struct TraceCalls {
  std::size_t enabled = 0;
  std::size_t messages = 0;
  std::size_t logs = 0;
};

// Turns counting on or off for every thread; the counts are kept.
QEL_PLATFORM_API void countTraceCalls(bool on);

// The calling thread's counts so far.
QEL_PLATFORM_API TraceCalls traceCallsOfThisThread();

// Installs `sink`; an empty sink restores the standard-error sink. The sink
// is called under the trace library's lock and must not trace itself, nor
// call setTraceSink.
QEL_PLATFORM_API void setTraceSink(TraceSink sink);

// The line that the standard-error sink writes for `record` (no newline):
// "<ISO time> [<thread>] <component> <file>:<line> <function>: <message>".
QEL_PLATFORM_API std::string formatTraceRecord(const TraceRecord& record);

}  // namespace qel::platform

#endif  // QEL_PLATFORM_TRACE_H
