// Fakes of the platform's components for the configure module's tests, to be
// installed through the platform stand-in's host-side API.
//
// Threads: CallLog, FakeActionServer, FakeActiveObject, Reporter and
// TraceCapture may be used from any thread; everything else belongs to the
// test's thread.
#ifndef TESTS_MODULE_FAKES_H
#define TESTS_MODULE_FAKES_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"
#include "qel/platform/trace.h"

namespace jeq_test {

using qel::dvcprx::jeq::ITransitionActionClient;
using qel::dvcprx::jeq::ITransitionActionServer;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;
using qel::iface::eii::IActionServer;
using qel::iface::eii::IEngineInformationInterface;
using qel::iface::eii::IServerDoneNotification;

// Generous bound for waits on other threads; never reached when all is well.
inline constexpr std::chrono::seconds kWaitLimit{20};

// An ordered record of events, shared by fakes that take part in one test.
class CallLog {
 public:
  void add(std::string entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::string> entries_;
};

// An action server that keeps every notification it is given, in order. A
// test may install a hook that runs inside start or stop (to report there,
// or to throw) after the notification is recorded.
class FakeActionServer : public IActionServer {
 public:
  using Hook = std::function<void(const std::shared_ptr<IServerDoneNotification>&)>;

  explicit FakeActionServer(CallLog* log = nullptr) : log_(log) {}
  ~FakeActionServer() override {
    if (log_ != nullptr) {
      log_->add("actionServer released");
    }
  }

  void start(std::shared_ptr<IServerDoneNotification> notification) override {
    logCall("start");
    handle(starts_, startCount_, startHook, notification);
  }
  void stop(std::shared_ptr<IServerDoneNotification> notification) override {
    logCall("stop");
    handle(stops_, stopCount_, stopHook, notification);
  }

  // Takes the notifications held so far; the server keeps none of them.
  std::vector<std::shared_ptr<IServerDoneNotification>> takeStarts() { return take(starts_); }
  std::vector<std::shared_ptr<IServerDoneNotification>> takeStops() { return take(stops_); }

  std::size_t startCalls() const { return count(startCount_); }
  std::size_t stopCalls() const { return count(stopCount_); }

  // Set before the client can call start or stop.
  Hook startHook;
  Hook stopHook;
  // When false, a request is only counted and its notification is not kept.
  bool keepNotifications = true;

 private:
  void handle(std::vector<std::shared_ptr<IServerDoneNotification>>& kept, std::size_t& counter,
              const Hook& hook, const std::shared_ptr<IServerDoneNotification>& notification) {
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
  std::vector<std::shared_ptr<IServerDoneNotification>> take(
      std::vector<std::shared_ptr<IServerDoneNotification>>& kept) {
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
  std::vector<std::shared_ptr<IServerDoneNotification>> starts_;
  std::vector<std::shared_ptr<IServerDoneNotification>> stops_;
  std::size_t startCount_ = 0;
  std::size_t stopCount_ = 0;
};

// An active object that only queues what it is given; the test runs the
// queue on its own thread with runAll.
class FakeActiveObject : public IActiveObject {
 public:
  explicit FakeActiveObject(CallLog* log = nullptr) : log_(log) {}
  ~FakeActiveObject() override {
    if (log_ != nullptr) {
      log_->add("activeObject released");
    }
  }

  void enqueue(std::shared_ptr<IAction> action) override {
    if (log_ != nullptr) {
      log_->add("enqueue");
    }
    if (onEnqueue) {
      onEnqueue();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(action));
    ++enqueued_;
  }

  // Executes and releases the queued actions, oldest first; an exception
  // from execute passes to the caller after its action is released.
  void runAll() {
    for (std::shared_ptr<IAction>& action : take()) {
      std::shared_ptr<IAction> running = std::move(action);
      running->execute();
    }
  }

  std::vector<std::shared_ptr<IAction>> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(queue_, {});
  }

  std::size_t enqueued() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return enqueued_;
  }

  // Runs inside enqueue, before the action is queued. Set before use.
  std::function<void()> onEnqueue;

 private:
  CallLog* const log_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<IAction>> queue_;
  std::size_t enqueued_ = 0;
};

// A factory that hands out one FakeActiveObject per call.
class FakeObjectFactory : public IObjectFactory {
 public:
  explicit FakeObjectFactory(CallLog* log = nullptr) : log_(log) {}

  std::shared_ptr<IActiveObject> createActiveObject() override {
    if (log_ != nullptr) {
      log_->add("createActiveObject");
    }
    auto object = std::make_shared<FakeActiveObject>(log_);
    created.push_back(object);
    return object;
  }

  // Every active object made, in order; the factory keeps no strong
  // reference.
  std::vector<std::weak_ptr<FakeActiveObject>> created;

 private:
  CallLog* const log_;
};

class MockTransitionActionServer : public ITransitionActionServer {
 public:
  MOCK_METHOD(void, registerClient, (std::shared_ptr<ITransitionActionClient> client), (override));
  MOCK_METHOD(void, unregisterClient, (std::shared_ptr<ITransitionActionClient> client),
              (override));
};

class MockEngineInfo : public IEngineInformationInterface {
 public:
  explicit MockEngineInfo(CallLog* log = nullptr) : log_(log) {}
  ~MockEngineInfo() override {
    if (log_ != nullptr) {
      log_->add("engineInfo released");
    }
  }
  MOCK_METHOD(std::shared_ptr<IActionServer>, getActionServer, (const std::string& name),
              (override));

 private:
  CallLog* const log_;
};

class MockObjectFactory : public IObjectFactory {
 public:
  MOCK_METHOD(std::shared_ptr<IActiveObject>, createActiveObject, (), (override));
};

// A reporting thread: calls serverDone on each notification handed to it, in
// order, until it is destroyed (which joins it after the queue is empty).
class Reporter {
 public:
  Reporter() : thread_([this] { run(); }) {}
  ~Reporter() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void report(std::shared_ptr<IServerDoneNotification> notification) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(notification));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      std::shared_ptr<IServerDoneNotification> next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      next->serverDone();
      next.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::shared_ptr<IServerDoneNotification>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes every confirmation into a CallLog while it is installed: "confirm
// <step>", followed by " during <other step>" or " between steps" when the
// step running at that moment is not the one confirmed.
class ConfirmationLogger {
 public:
  explicit ConfirmationLogger(CallLog& log) {
    qel::platform::setConfirmationObserver([&log](const qel::platform::Confirmation& c) {
      std::string entry = std::string("confirm ") + qel::platform::stepName(c.confirmed);
      if (!c.running) {
        entry += " between steps";
      } else if (*c.running != c.confirmed) {
        entry += std::string(" during ") + qel::platform::stepName(*c.running);
      }
      log.add(std::move(entry));
    });
  }
  ~ConfirmationLogger() { qel::platform::setConfirmationObserver({}); }
  ConfirmationLogger(const ConfirmationLogger&) = delete;
  ConfirmationLogger& operator=(const ConfirmationLogger&) = delete;
};

// Matches a shared pointer to the object at `object`, without holding it.
MATCHER_P(PointsTo, object, "") { return static_cast<const void*>(arg.get()) == object; }

// Collects the trace records written while it is installed.
class TraceCapture {
 public:
  TraceCapture() {
    qel::platform::setTraceSink([this](const qel::platform::TraceRecord& record) {
      const std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~TraceCapture() { qel::platform::setTraceSink({}); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<qel::platform::TraceRecord> records() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<qel::platform::TraceRecord> records_;
};

// The what() of the std::logic_error that `call` throws, or a note that it
// threw none.
inline std::string logicErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "(no std::logic_error)";
}

// Waits for `future` up to kWaitLimit; answers whether it became ready.
template <typename T>
bool ready(const std::future<T>& future) {
  return future.wait_for(kWaitLimit) == std::future_status::ready;
}

}  // namespace jeq_test

#endif  // TESTS_MODULE_FAKES_H
