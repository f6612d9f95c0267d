/*
 * Writes spans and points as JSON trace events through one stdio stream. open() emits the head and
 * the track names, complete() and instant() turn times into offsets from origin_ and hand an event
 * to write(), and close() emits the tail that completes the JSON. The atomic file_ doubles as the
 * on/off switch; mutex_ orders the output and guards first_ and error_, which keeps the first
 * error for close() to answer.
 */
#include "timeline.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace jeq::host {
namespace {

constexpr int kProcessId = 1;

// The tracks, in the order the viewer shows them.
constexpr std::array<ThreadRole, 5> kTracks = {ThreadRole::lifecycle, ThreadRole::transitionServer,
                                               ThreadRole::reporting, ThreadRole::activeObject,
                                               ThreadRole::other};

// Adding one keeps tid 0 for the process_name event: a role whose value is 0 gets track 1.
int trackId(ThreadRole role) { return static_cast<int>(role) + 1; }

nlohmann::json metadata(const char* name, int tid, nlohmann::json args) {
  return {
      {"name", name}, {"ph", "M"}, {"pid", kProcessId}, {"tid", tid}, {"args", std::move(args)}};
}

std::string reason(int error) { return std::generic_category().message(error); }

}  // namespace

Timeline::Timeline() : origin_(Clock::now()) {}

Timeline::~Timeline() { close(); }

std::string Timeline::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return reason(errno);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    first_ = true;
    error_ = 0;
    file_.store(file, std::memory_order_release);
    writeLocked(R"({"displayTimeUnit":"ms","traceEvents":[)");
  }
  // write() takes mutex_ itself, so the block above has to end first. A write that fails here
  // shows in close()'s answer, not in open()'s.
  write(metadata("process_name", 0, {{"name", "jeq-host"}}));
  for (std::size_t i = 0; i < kTracks.size(); ++i) {
    const int tid = trackId(kTracks[i]);
    write(metadata("thread_name", tid, {{"name", roleName(kTracks[i])}}));
    write(metadata("thread_sort_index", tid, {{"sort_index", i}}));
  }
  return {};
}

void Timeline::complete(ThreadRole role, const std::string& name, Clock::time_point begin,
                        Clock::time_point end, nlohmann::json args) {
  if (!enabled()) {
    return;
  }
  write({{"name", name},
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
  write({{"name", name},
         {"ph", "i"},
         {"s", "t"},
         {"pid", kProcessId},
         {"tid", trackId(role)},
         {"ts", microsecondsSinceOrigin(at)},
         {"args", std::move(args)}});
}

void Timeline::flush() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::FILE* file = file_.load(std::memory_order_relaxed);
  if (file != nullptr && std::fflush(file) != 0 && error_ == 0) {
    error_ = errno;
  }
}

std::string Timeline::close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Taking the pointer out first makes a second close, such as the destructor's after an explicit
  // one, answer empty without touching the stream.
  std::FILE* file = file_.exchange(nullptr, std::memory_order_acq_rel);
  if (file == nullptr) {
    return {};
  }
  if (std::fputs("\n]}\n", file) < 0 && error_ == 0) {
    error_ = errno;
  }
  // fclose writes out what is still buffered, so a full disk may first show here.
  if (std::fclose(file) != 0 && error_ == 0) {
    error_ = errno;
  }
  return error_ == 0 ? std::string() : reason(error_);
}

double Timeline::microsecondsSinceOrigin(Clock::time_point at) const {
  return std::chrono::duration<double, std::micro>(at - origin_).count();
}

void Timeline::write(const nlohmann::json& event) {
  // Built before the lock is taken, so that other threads wait only for the output. The replace
  // handler keeps dump() from throwing on invalid UTF-8.
  const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The caller checked enabled() without the lock; the file may have been closed since.
  if (file_.load(std::memory_order_relaxed) == nullptr) {
    return;
  }
  // The separator goes before an event, so the last one leaves no trailing comma: "[", "\n{a}",
  // ",\n{b}", "\n]}".
  writeLocked(first_ ? "\n" + text : ",\n" + text);
  first_ = false;
}

// Requires mutex_ and an open file.
void Timeline::writeLocked(const std::string& text) {
  std::FILE* file = file_.load(std::memory_order_relaxed);
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() && error_ == 0) {
    error_ = errno;
  }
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
