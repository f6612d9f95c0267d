// The trace stand-in: level gate, printf-style formatting into thread-local
// storage, and records handed one at a time to the installed sink.
//
// The level is a lone atomic read without a lock. The sink and its lock live
// in a state object that is created on first use and never destroyed, so
// that tracing works from any library's static initialisation or destruction.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qel/platform/trace.h"
#include "trace/dus_trc.h"

namespace qel::platform {
namespace {

// The trace level; written by setTraceLevel, read lock-free by trace_enabled.
std::atomic<int> gTraceLevel{0};
// What trace_enabled answers for an enabled level; never zero.
std::atomic<int> gEnabledAnswer{1};
// Whether the entry points count their calls in tCalls.
std::atomic<bool> gCountCalls{false};
// The calling thread's counts.
thread_local TraceCalls tCalls;

// Counts one call in the calling thread's `field`, if counting is on.
void countCall(std::size_t TraceCalls::*field) {
  if (gCountCalls.load(std::memory_order_relaxed)) {
    ++(tCalls.*field);
  }
}

struct TraceState {
  // Serialises records and guards `sink`.
  std::mutex mutex;
  // The installed sink; empty means the standard-error sink. Guarded by
  // `mutex`.
  TraceSink sink;
};

// Never destroyed: records may be written during static destruction.
TraceState& traceState() {
  static auto* state = new TraceState;
  return *state;
}

// Writes all of `text` to standard error, in one write unless the kernel
// takes it in parts.
void writeToStderr(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void writeToStderrSink(const TraceRecord& record) {
  std::string line = formatTraceRecord(record);
  line.push_back('\n');
  writeToStderr(line);
}

// The buffers of one thread's dus_trc_msg. `result` holds the message last
// returned; `scratch` receives the next one, so that an argument pointing
// into the previous message stays intact while it is formatted.
struct MessageBuffers {
  std::vector<char> result = std::vector<char>(256);
  std::vector<char> scratch = std::vector<char>(256);
};

// Formats into `out`, growing it once if the message does not fit. Answers
// false on an encoding error.
bool formatInto(std::vector<char>& out, const char* format, va_list args) {
  va_list retry;
  va_copy(retry, args);
  const int needed = std::vsnprintf(out.data(), out.size(), format, args);
  if (needed < 0) {
    va_end(retry);
    return false;
  }
  const auto size = static_cast<std::size_t>(needed) + 1;
  if (size > out.size()) {
    out.resize(size);
    std::vsnprintf(out.data(), out.size(), format, retry);
  }
  va_end(retry);
  return true;
}

}  // namespace

void setTraceLevel(int level) { gTraceLevel.store(level, std::memory_order_release); }

int traceLevel() { return gTraceLevel.load(std::memory_order_acquire); }

void setTraceEnabledAnswer(int answer) {
  gEnabledAnswer.store(answer != 0 ? answer : 1, std::memory_order_relaxed);
}

void countTraceCalls(bool on) { gCountCalls.store(on, std::memory_order_relaxed); }

TraceCalls traceCallsOfThisThread() { return tCalls; }

void setTraceSink(TraceSink sink) {
  TraceState& state = traceState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

std::string formatTraceRecord(const TraceRecord& record) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  const auto sinceEpoch = duration_cast<microseconds>(record.time.time_since_epoch());
  auto micros = static_cast<long>(sinceEpoch.count() % 1000000);
  if (micros < 0) {
    micros += 1000000;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + length, sizeof stamp - length, ".%06ldZ", micros);

  std::ostringstream line;
  line << stamp << " [" << record.thread << "] " << record.component << ' ' << record.file << ':'
       << record.line << ' ' << record.function << ": " << record.message;
  return line.str();
}

}  // namespace qel::platform

extern "C" int trace_enabled(int level) {
  qel::platform::countCall(&qel::platform::TraceCalls::enabled);
  if (level < 1 || level > qel::platform::gTraceLevel.load(std::memory_order_acquire)) {
    return 0;
  }
  return qel::platform::gEnabledAnswer.load(std::memory_order_relaxed);
}

extern "C" const char* dus_trc_msg(const char* format, ...) {
  qel::platform::countCall(&qel::platform::TraceCalls::messages);
  thread_local qel::platform::MessageBuffers buffers;
  if (format == nullptr) {
    return "";
  }
  va_list args;
  va_start(args, format);
  const bool formatted = qel::platform::formatInto(buffers.scratch, format, args);
  va_end(args);
  if (!formatted) {
    return "(dus_trc_msg: the format string or an argument could not be encoded)";
  }
  std::swap(buffers.result, buffers.scratch);
  return buffers.result.data();
}

extern "C" int dus_trc_log(const char* file, int line, const char* function, const char* component,
                           const char* message) {
  using qel::platform::TraceRecord;
  qel::platform::countCall(&qel::platform::TraceCalls::logs);
  auto orEmpty = [](const char* text) { return text != nullptr ? text : ""; };
  try {
    // Reused, so that a warmed-up thread builds its records without
    // allocating; the sink sees it only for the duration of its call.
    thread_local TraceRecord record;
    record.time = std::chrono::system_clock::now();
    record.thread = std::this_thread::get_id();
    record.component.assign(orEmpty(component));
    record.file.assign(orEmpty(file));
    record.line = line;
    record.function.assign(orEmpty(function));
    record.message.assign(orEmpty(message));

    qel::platform::TraceState& state = qel::platform::traceState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink) {
      state.sink(record);
    } else {
      qel::platform::writeToStderrSink(record);
    }
    return 0;
  } catch (...) {
    // The caller may be C code; a record that could not be written is
    // reported through the result alone.
    return -1;
  }
}
