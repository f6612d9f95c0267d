#include "timeline.h"

#include <array>
#include <utility>

namespace jeq::host {
namespace {

constexpr int kProcessId = 1;

// The tracks, in the order the viewer shows them.
constexpr std::array<ThreadRole, 5> kTracks = {ThreadRole::lifecycle, ThreadRole::transitionServer,
                                               ThreadRole::reporting, ThreadRole::activeObject,
                                               ThreadRole::other};

int trackId(ThreadRole role) { return static_cast<int>(role) + 1; }

nlohmann::json metadata(const char* name, int tid, nlohmann::json args) {
  return {
      {"name", name}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid}, {"args", std::move(args)}};
}

}  // namespace

Timeline::Timeline() : origin_(Clock::now()) {}

void Timeline::complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                        Clock::time_point end, nlohmann::json args) {
  nlohmann::json event = {{"name", name},
                          {"ph", "X"},
                          {"pid", kProcessId},
                          {"tid", trackId(role)},
                          {"ts", microsecondsSinceOrigin(begin)},
                          {"dur", microsecondsSinceOrigin(end) - microsecondsSinceOrigin(begin)},
                          {"args", std::move(args)}};
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void Timeline::instant(ThreadRole role, const std::string& name, Clock::time_point at,
                       nlohmann::json args) {
  nlohmann::json event = {{"name", name},
                          {"ph", "i"},
                          {"s", "t"},
                          {"pid", kProcessId},
                          {"tid", trackId(role)},
                          {"ts", microsecondsSinceOrigin(at)},
                          {"args", std::move(args)}};
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

nlohmann::json Timeline::toJson() const {
  nlohmann::json events = nlohmann::json::array();
  events.push_back(metadata("process_name", 0, {{"name", "jeq-host"}}));
  for (std::size_t i = 0; i < kTracks.size(); ++i) {
    const int tid = trackId(kTracks[i]);
    events.push_back(metadata("thread_name", tid, {{"name", roleName(kTracks[i])}}));
    events.push_back(metadata("thread_sort_index", tid, {{"sort_index", i}}));
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const nlohmann::json& event : events_) {
      events.push_back(event);
    }
  }
  return {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

double Timeline::microsecondsSinceOrigin(Clock::time_point at) const {
  return std::chrono::duration<double, std::micro>(at - origin_).count();
}

TimelineSpan::TimelineSpan(Timeline& timeline, std::string name, nlohmann::json args)
    : timeline_(timeline),
      name_(std::move(name)),
      args_(std::move(args)),
      begin_(Timeline::Clock::now()) {}

TimelineSpan::~TimelineSpan() {
  timeline_.complete(currentThreadRole(), name_, begin_, Timeline::Clock::now(), args_);
}

}  // namespace jeq::host
