/*
 * Writes what the host does as trace events in JSON, one compact text per event. Timeline builds
 * events and passes them to the current sink, if there is one, and a TimelineSpan reports its own
 * lifetime as one complete event. On the receiving side, reencodedTraceEvent checks a record
 * against the shapes built here and rebuilds it from the checked members. timelineMetadata
 * supplies the names and order of the tracks, which both sides number through trackId.
 */
#include "common/timeline.h"

#include <array>
#include <limits>
#include <utility>

namespace jeq::host {
namespace {

// Written into each event and demanded again by reencodedTraceEvent.
constexpr int kProcessId = 1;

// The tracks, in the order the viewer shows them.
constexpr std::array<ThreadRole, 5> kTracks = {ThreadRole::lifecycle, ThreadRole::transitionServer,
                                               ThreadRole::reporting, ThreadRole::activeObject,
                                               ThreadRole::other};

// Tracks run from 1 (lifecycle) to 5 (other), which leaves 0 for the record that names the
// process.
int trackId(ThreadRole role) { return static_cast<int>(role) + 1; }

std::string compact(const nlohmann::json& event) {
  // Without indentation the text stays on one line. The `replace` handler substitutes invalid
  // UTF-8 in a string, where the default would throw.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string metadata(const char* name, int tid, nlohmann::json args) {
  return compact(
      {{"name", name}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid}, {"args", std::move(args)}});
}

// The deepest "args" a trace event from a worker may hold: deeper ones are
// refused before the recursive encoder meets them.
constexpr int kMostNesting = 16;

bool isTime(const nlohmann::json& value) {
  // The lower bound also refuses NaN, which compares false, and the upper one refuses infinity.
  return value.is_number() && value.get<double>() >= 0 &&
         value.get<double>() <= std::numeric_limits<double>::max();
}

}  // namespace

void Timeline::complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                        Clock::time_point end, nlohmann::json args) {
  // Returns before the JSON is built, so a disabled timeline costs little more than this test.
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
  // Loaded once and tested on that copy: sink_ may change after the caller's enabled() test, and
  // the event is then dropped.
  EventSink* sink = sink_.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink->send(EventKind::timeline, compact(event));
  }
}

std::vector<std::string> timelineMetadata() {
  // One process record and two for each of the five tracks make eleven; the index in kTracks
  // becomes the sort order.
  std::vector<std::string> events{metadata("process_name", 0, {{"name", "jeq-host"}})};
  for (std::size_t i = 0; i < kTracks.size(); ++i) {
    const int tid = trackId(kTracks[i]);
    events.push_back(metadata("thread_name", tid, {{"name", roleName(kTracks[i])}}));
    events.push_back(metadata("thread_sort_index", tid, {{"sort_index", i}}));
  }
  return events;
}

// Answers nothing unless the record is an object of a known shape. Members not looked up here do
// not reach the result, but `args` is copied whole.
std::optional<std::string> reencodedTraceEvent(std::string_view record) {
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t depth =
      [&tooDeep](int level, nlohmann::json::parse_event_t, const nlohmann::json&) {
        tooDeep = tooDeep || level > kMostNesting;
        return !tooDeep;
      };
  // With exceptions off, malformed text gives a discarded value, which is_object refuses. tooDeep
  // needs its own test, because rejecting a nested part can still leave an object behind.
  const nlohmann::json event = nlohmann::json::parse(record, depth, false);
  if (tooDeep || !event.is_object()) {
    return std::nullopt;
  }
  const auto member = [&event](const char* key) -> const nlohmann::json* {
    const auto found = event.find(key);
    return found == event.end() ? nullptr : &*found;
  };
  const nlohmann::json* name = member("name");
  const nlohmann::json* ph = member("ph");
  const nlohmann::json* pid = member("pid");
  const nlohmann::json* tid = member("tid");
  const nlohmann::json* ts = member("ts");
  const nlohmann::json* args = member("args");
  const bool known = name != nullptr && name->is_string() && ph != nullptr && ph->is_string() &&
                     pid != nullptr && pid->is_number_integer() && *pid == kProcessId &&
                     tid != nullptr && tid->is_number_integer() && ts != nullptr && isTime(*ts) &&
                     args != nullptr && args->is_object();
  if (!known) {
    return std::nullopt;
  }
  const auto track = tid->get<long long>();
  bool onATrack = false;
  for (const ThreadRole role : kTracks) {
    // Compares in long long, so a huge number cannot wrap round to a valid track.
    onATrack = onATrack || track == trackId(role);
  }
  if (!onATrack) {
    return std::nullopt;
  }
  nlohmann::json own = {{"name", *name}, {"ph", *ph}};
  // Each phase has one member of its own: "X" needs a valid duration, "i" the scope "t". Other
  // phases are refused.
  if (*ph == "X") {
    const nlohmann::json* dur = member("dur");
    if (dur == nullptr || !isTime(*dur)) {
      return std::nullopt;
    }
    own["dur"] = dur->get<double>();
  } else if (*ph == "i") {
    const nlohmann::json* scope = member("s");
    if (scope == nullptr || *scope != "t") {
      return std::nullopt;
    }
    own["s"] = "t";
  } else {
    return std::nullopt;
  }
  own["pid"] = kProcessId;
  own["tid"] = track;
  own["ts"] = ts->get<double>();
  own["args"] = *args;
  return compact(own);
}

TimelineSpan::TimelineSpan(Timeline& timeline, std::string name, nlohmann::json args)
    : timeline_(timeline),
      name_(std::move(name)),
      args_(std::move(args)),
      begin_(Timeline::Clock::now()) {}

TimelineSpan::~TimelineSpan() {
  if (timeline_.enabled()) {
    // Role and enabled state are read when the span ends, so it lands on the track of the thread
    // that destroys it, even if the timeline was off when it began.
    timeline_.complete(currentThreadRole(), name_, begin_, Timeline::Clock::now(), args_);
  }
}

}  // namespace jeq::host
