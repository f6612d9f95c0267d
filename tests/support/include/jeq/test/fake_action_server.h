// FakeActionServer: the action server of the module's tests, ActionServer
// with the RecordingRequests policy, which records every request (and, with
// a CallLog, every call and the server's release) and runs a test's hook
// inside start or stop.
//
// Lifetime: owned by std::shared_ptr like the component it stands for; the
// log, if given, outlives it.
// Threads: start, stop, the take and count calls from any thread (the
// server's own lock); the hooks and keepNotifications are set before the
// client can call start or stop.
#ifndef JEQ_TEST_FAKE_ACTION_SERVER_H
#define JEQ_TEST_FAKE_ACTION_SERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "jeq/test/action_server.h"
#include "jeq/test/call_log.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::test {

// Keeps every notification it is given, in order. A test may install a hook
// that runs inside start or stop (to report there, to throw, or to hold the
// caller) after the notification is recorded.
class RecordingRequests {
 public:
  using Hook =
      std::function<void(const std::shared_ptr<qel::iface::eii::IServerDoneNotification>&)>;

  explicit RecordingRequests(CallLog* log = nullptr) : log_(log) {}
  ~RecordingRequests() {
    if (log_ != nullptr) {
      log_->add("actionServer released");
    }
  }

  // Takes the notifications held so far; the server keeps none of them.
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> takeStarts() {
    return take(starts_);
  }
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> takeStops() {
    return take(stops_);
  }

  std::size_t startCalls() const { return count(startCount_); }
  std::size_t stopCalls() const { return count(stopCount_); }

  // Set before the client can call start or stop.
  Hook startHook;
  Hook stopHook;
  // When false, a request is only counted and its notification is not kept.
  bool keepNotifications = true;

 protected:
  // The core's hand-over of a start or stop.
  void accept(RequestKind kind,
              const std::shared_ptr<qel::iface::eii::IServerDoneNotification>& notification) {
    if (kind == RequestKind::start) {
      logCall("start");
      handle(starts_, startCount_, startHook, notification);
    } else {
      logCall("stop");
      handle(stops_, stopCount_, stopHook, notification);
    }
  }

 private:
  void handle(std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>>& kept,
              std::size_t& counter, const Hook& hook,
              const std::shared_ptr<qel::iface::eii::IServerDoneNotification>& notification) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++counter;
      if (keepNotifications) {
        kept.push_back(notification);
      }
    }
    if (hook) {
      hook(notification);
    }
  }
  void logCall(const char* call) {
    if (log_ != nullptr) {
      log_->add(call);
    }
  }
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> take(
      std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>>& kept) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(kept, {});
  }
  std::size_t count(const std::size_t& counter) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return counter;
  }

  CallLog* const log_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> starts_;
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> stops_;
  std::size_t startCount_ = 0;
  std::size_t stopCount_ = 0;
};

using FakeActionServer = ActionServer<RecordingRequests>;

}  // namespace jeq::test

#endif  // JEQ_TEST_FAKE_ACTION_SERVER_H
