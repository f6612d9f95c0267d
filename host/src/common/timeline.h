// Timeline: the run as Chrome trace events, for Perfetto or chrome://tracing.
//
// One track per thread role (lifecycle, transition server, reporting thread,
// active object). Spans are complete events ("X"), points are instant events
// ("i"); times are microseconds since the timeline's origin on the steady
// clock, which a cycle's worker shares with the supervisor that made the
// timeline before starting it. Each event is sent, as compact JSON, to the
// run's event sink when it is recorded, so that memory stays flat however
// long the run; strings that are not valid UTF-8 are sent with U+FFFD in
// place of the bad bytes. TimelineFile writes the events to the file.
//
// A timeline with no sink records nothing, and recording costs next to
// nothing.
//
// Lifetime and thread safety: attach() is called while no other thread
// records; complete() and instant() may be called from any thread. The
// timeline and its sink outlive every thread that records into it.
#ifndef JEQ_HOST_COMMON_TIMELINE_H
#define JEQ_HOST_COMMON_TIMELINE_H

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/event_stream.h"
#include "common/thread_role.h"

namespace jeq::host {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  Timeline() : origin_(Clock::now()) {}
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;
  ~Timeline() = default;

  // From now on events go to `sink`; nullptr ends recording.
  void attach(EventSink* sink) { sink_.store(sink, std::memory_order_release); }

  // Whether the timeline records.
  [[nodiscard]] bool enabled() const { return sink_.load(std::memory_order_acquire) != nullptr; }

  // Records a span of `role`'s track from `begin` to `end`.
  void complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                Clock::time_point end, nlohmann::json args = nlohmann::json::object());

  // Records a point on `role`'s track at `at`.
  void instant(ThreadRole role, const std::string& name, Clock::time_point at,
               nlohmann::json args = nlohmann::json::object());

 private:
  [[nodiscard]] double microsecondsSinceOrigin(Clock::time_point at) const;
  void send(const nlohmann::json& event);

  const Clock::time_point origin_;
  std::atomic<EventSink*> sink_{nullptr};
};

// The process and track names a viewer shows, as trace events in compact
// JSON, in the order the viewer lists the tracks.
std::vector<std::string> timelineMetadata();

// The trace event a timeline record from a cycle's worker holds, re-encoded
// as compact JSON from its parsed fields, or nothing when the record is not
// one Timeline sends: a JSON object with a string "name", "ph" "X" (with a
// "dur") or "i" (with "s" "t"), "pid" 1, the "tid" of a track, a "ts" and
// "args" an object nested at most 16 deep. Other members are left out.
// Never throws for any input.
std::optional<std::string> reencodedTraceEvent(std::string_view record);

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

#endif  // JEQ_HOST_COMMON_TIMELINE_H
