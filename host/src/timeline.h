// Timeline: the run as Chrome trace events, for Perfetto or chrome://tracing,
// written to its file as the run goes.
//
// One track per thread role (lifecycle, transition server, reporting thread,
// active object), named by "thread_name" metadata events. Spans are complete
// events ("X"), points are instant events ("i"); times are microseconds since
// the timeline's origin on the steady clock. Each event is written out, in
// compact form, when it is recorded, so that memory stays flat however long
// the run; strings that are not valid UTF-8 are written with U+FFFD in place
// of the bad bytes.
//
// A timeline that was never opened records nothing, and recording costs
// next to nothing.
//
// Lifetime and thread safety: open() and close() are called by the
// lifecycle thread while no other thread records; complete() and instant()
// may be called from any thread, the file is guarded by an internal mutex.
// The timeline outlives every thread that records into it.
#ifndef JEQ_HOST_TIMELINE_H
#define JEQ_HOST_TIMELINE_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "thread_role.h"

namespace jeq::host {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;
  // Closes the file if still open.
  ~Timeline();

  // Creates (or truncates) the file at `path` and writes the trace's opening
  // and its track names. Answers empty, or the system's reason for failing
  // (e.g. "Is a directory").
  std::string open(const std::string& path);

  // Whether the timeline records, i.e. was opened and not yet closed.
  [[nodiscard]] bool enabled() const { return file_.load(std::memory_order_acquire) != nullptr; }

  // Records a span of `role`'s track from `begin` to `end`.
  void complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                Clock::time_point end, nlohmann::json args = nlohmann::json::object());

  // Records a point on `role`'s track at `at`.
  void instant(ThreadRole role, const std::string& name, Clock::time_point at,
               nlohmann::json args = nlohmann::json::object());

  // Hands what is buffered to the system.
  void flush();

  // Writes the trace's closing and closes the file. Answers empty, or the
  // system's reason for the first write that failed (e.g. "No space left on
  // device"). Does nothing when not open.
  std::string close();

 private:
  [[nodiscard]] double microsecondsSinceOrigin(Clock::time_point at) const;
  void write(const nlohmann::json& event);
  void writeLocked(const std::string& text);

  const Clock::time_point origin_;
  std::mutex mutex_;
  // Set by open(), reset by close(); the stream itself is guarded by mutex_.
  std::atomic<std::FILE*> file_{nullptr};
  // Guarded by mutex_.
  bool first_ = true;
  int error_ = 0;
};

// Records a span on the calling thread's track from construction to
// destruction. Lives on one thread's stack.
class TimelineSpan {
 public:
  TimelineSpan(Timeline& timeline, std::string name,
               nlohmann::json args = nlohmann::json::object());
  TimelineSpan(const TimelineSpan&) = delete;
  TimelineSpan& operator=(const TimelineSpan&) = delete;
  ~TimelineSpan();

 private:
  Timeline& timeline_;
  const std::string name_;
  const nlohmann::json args_;
  const Timeline::Clock::time_point begin_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_TIMELINE_H
