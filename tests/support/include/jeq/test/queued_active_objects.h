// FakeActiveObject and FakeObjectFactory: active objects that only queue
// what they are given, and a factory that makes one per call; the test runs
// a queue on its own thread.
//
// Lifetime: owned by std::shared_ptr; the factory holds its objects weakly;
// the log, if given, outlives them.
// Threads: enqueue, runAll, take and enqueued from any thread (each object's
// own lock); onEnqueue is set before use; the factory belongs to the thread
// that makes clients.
#ifndef JEQ_TEST_QUEUED_ACTIVE_OBJECTS_H
#define JEQ_TEST_QUEUED_ACTIVE_OBJECTS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "jeq/test/call_log.h"
#include "qel/iface/ao/IAction.h"
#include "qel/iface/ao/IActiveObject.h"
#include "qel/iface/ao/IObjectFactory.h"

namespace jeq::test {

// An active object that only queues what it is given; the test runs the
// queue on its own thread with runAll.
class FakeActiveObject : public qel::iface::ao::IActiveObject {
 public:
  explicit FakeActiveObject(CallLog* log = nullptr) : log_(log) {}
  ~FakeActiveObject() override {
    if (log_ != nullptr) {
      log_->add("activeObject released");
    }
  }

  void enqueue(std::shared_ptr<qel::iface::ao::IAction> action) override {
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
    for (std::shared_ptr<qel::iface::ao::IAction>& action : take()) {
      std::shared_ptr<qel::iface::ao::IAction> running = std::move(action);
      running->execute();
    }
  }

  std::vector<std::shared_ptr<qel::iface::ao::IAction>> take() {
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
  std::vector<std::shared_ptr<qel::iface::ao::IAction>> queue_;
  std::size_t enqueued_ = 0;
};

// A factory that hands out one FakeActiveObject per call.
class FakeObjectFactory : public qel::iface::ao::IObjectFactory {
 public:
  explicit FakeObjectFactory(CallLog* log = nullptr) : log_(log) {}

  std::shared_ptr<qel::iface::ao::IActiveObject> createActiveObject() override {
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

}  // namespace jeq::test

#endif  // JEQ_TEST_QUEUED_ACTIVE_OBJECTS_H
