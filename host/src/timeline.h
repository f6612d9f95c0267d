// Timeline: the run as Chrome trace events, for Perfetto or chrome://tracing.
//
// One track per thread role (lifecycle, transition server, reporting thread,
// active object), named by "thread_name" metadata events. Spans are complete
// events ("X"), points are instant events ("i"); times are microseconds since
// the timeline's origin on the steady clock.
//
// Thread safety: every member may be called from any thread; the event list
// is guarded by an internal mutex. The timeline outlives every thread that
// records into it.
#ifndef JEQ_HOST_TIMELINE_H
#define JEQ_HOST_TIMELINE_H

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_role.h"

namespace jeq::host {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  Timeline();

  // Records a span of `role`'s track from `begin` to `end`.
  void complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                Clock::time_point end, nlohmann::json args = nlohmann::json::object());

  // Records a point on `role`'s track at `at`.
  void instant(ThreadRole role, const std::string& name, Clock::time_point at,
               nlohmann::json args = nlohmann::json::object());

  // The whole trace: {"traceEvents": [...], "displayTimeUnit": "ms"}.
  nlohmann::json toJson() const;

 private:
  double microsecondsSinceOrigin(Clock::time_point at) const;

  const Clock::time_point origin_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<nlohmann::json> events_;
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
