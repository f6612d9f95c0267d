// RecordingSink: an event sink that keeps every event it is sent, for tests
// of the parts that send them.
#ifndef JEQ_TESTS_HOST_RECORDING_SINK_H
#define JEQ_TESTS_HOST_RECORDING_SINK_H

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_stream.h"

namespace jeq::host::testing {

// Thread safety: send and the readers may be called from any thread; the
// events are guarded by mutex_.
class RecordingSink : public EventSink {
 public:
  void send(EventKind kind, std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(kind, std::string(text));
  }

  // The texts of the events of `kind`, in the order sent.
  [[nodiscard]] std::vector<std::string> texts(EventKind kind) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [k, text] : events_) {
      if (k == kind) {
        found.push_back(text);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<EventKind, std::string>> events_;
};

}  // namespace jeq::host::testing

#endif  // JEQ_TESTS_HOST_RECORDING_SINK_H
