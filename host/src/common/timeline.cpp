#include "common/timeline.h"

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

std::string compact(const nlohmann::json& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string metadata(const char* name, int tid, nlohmann::json args) {
  return compact(
      {{"name", name}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid}, {"args", std::move(args)}});
}

}  // namespace

void Timeline::complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                        Clock::time_point end, nlohmann::json args) {
  if (!enabled()) {
    return;
  }
  send({{"name", name},
        {"ph", "X"},
        {"pid", kProcessId},
        {"tid", trackId(role)},
        {"ts", microsecondsSinceOrigin(begin)},
        {"dur", microsecondsSinceOrigin(end) - microsecondsSinceOrigin(begin)},
        {"args", std::move(args)}});
}

void Timeline::instant(ThreadRole role, const std::string& name, Clock::time_point at,
                       nlohmann::json args) {
  if (!enabled()) {
    return;
  }
  send({{"name", name},
        {"ph", "i"},
        {"s", "t"},
        {"pid", kProcessId},
        {"tid", trackId(role)},
        {"ts", microsecondsSinceOrigin(at)},
        {"args", std::move(args)}});
}

double Timeline::microsecondsSinceOrigin(Clock::time_point at) const {
  return std::chrono::duration<double, std::micro>(at - origin_).count();
}

void Timeline::send(const nlohmann::json& event) {
  EventSink* sink = sink_.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink->send(EventKind::timeline, compact(event));
  }
}

std::vector<std::string> timelineMetadata() {
  std::vector<std::string> events{metadata("process_name", 0, {{"name", "jeq-host"}})};
  for (std::size_t i = 0; i < kTracks.size(); ++i) {
    const int tid = trackId(kTracks[i]);
    events.push_back(metadata("thread_name", tid, {{"name", roleName(kTracks[i])}}));
    events.push_back(metadata("thread_sort_index", tid, {{"sort_index", i}}));
  }
  return events;
}

TimelineSpan::TimelineSpan(Timeline& timeline, std::string name, nlohmann::json args)
    : timeline_(timeline),
      name_(std::move(name)),
      args_(std::move(args)),
      begin_(Timeline::Clock::now()) {}

TimelineSpan::~TimelineSpan() {
  if (timeline_.enabled()) {
    timeline_.complete(currentThreadRole(), name_, begin_, Timeline::Clock::now(), args_);
  }
}

}  // namespace jeq::host
