// The comparison active objects. See baseline_active_objects.h.
#include "baseline_active_objects.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "qel/platform/spin_wait.h"

namespace jeq::bench {
namespace {

using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;

// Shared by the three objects below. On a worker thread, an exception that escaped would reach the
// thread function and call std::terminate; inline, it would reach the caller of enqueue.
void runSwallowing(IAction& action) {
  try {
    action.execute();
  } catch (...) {
    // A failed completion must not end the worker; the comparison objects
    // have nobody to report it to.
    return;
  }
}

// Member order matters: context_ and work_ must exist before thread_ starts run(), which would
// return at once on a context with neither a guard nor work.
class AsioActiveObject final : public IActiveObject {
 public:
  AsioActiveObject() : thread_([this] { context_.run(); }) {}
  AsioActiveObject(const AsioActiveObject&) = delete;
  AsioActiveObject& operator=(const AsioActiveObject&) = delete;

  ~AsioActiveObject() override {
    // Dropping the guard, unlike stopping the context, lets run() finish the handlers already
    // posted before it returns and the join succeeds.
    work_.reset();
    thread_.join();
  }

  void enqueue(std::shared_ptr<IAction> action) override {
    boost::asio::post(context_, [action = std::move(action)] { runSwallowing(*action); });
  }

 private:
  boost::asio::io_context context_;
  // Keeps run() from returning while the object lives; reset by the
  // destructor only.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(context_)};
  // Runs context_; joined by the destructor.
  std::thread thread_;
};

class CondvarActiveObject final : public IActiveObject {
 public:
  // A zero spin, the default, also turns off the upkeep of queued_.
  explicit CondvarActiveObject(std::chrono::microseconds spin = {})
      : spin_(spin), thread_([this] { run(); }) {}
  CondvarActiveObject(const CondvarActiveObject&) = delete;
  CondvarActiveObject& operator=(const CondvarActiveObject&) = delete;

  ~CondvarActiveObject() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Set under mutex_, so it cannot fall between the worker's predicate check and its sleep,
      // where the notify would be lost.
      stopping_ = true;
    }
    wakeUp_.notify_one();
    thread_.join();
  }

  void enqueue(std::shared_ptr<IAction> action) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(action));
      // Counted before the lock is released: otherwise the worker could pop first and take queued_
      // from 0 below zero, wrapping it to a huge value.
      if (spin_.count() != 0) {
        queued_.fetch_add(1, std::memory_order_release);
      }
    }
    wakeUp_.notify_one();
  }

 private:
  // Polls queued_ for up to spin_ while the queue is empty.
  void spinWhileEmpty() const {
    constexpr unsigned kPollsPerClockRead = 64;
    if (spin_.count() == 0 || queued_.load(std::memory_order_acquire) != 0) {
      return;
    }
    // The outcome is ignored because run() checks the queue again under the lock. stopping_ is not
    // polled, so a stop is noticed only after the spin.
    qel::platform::spinUntil<kPollsPerClockRead>(std::chrono::steady_clock::now() + spin_, [this] {
      return queued_.load(std::memory_order_acquire) != 0;
    });
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty() && spin_.count() != 0) {
        // Spinning with mutex_ held would block the very enqueue it waits for.
        lock.unlock();
        spinWhileEmpty();
        lock.lock();
      }
      wakeUp_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      // Empty here implies stopping_, so the queue is drained first: stopped with three actions
      // queued, the loop runs all three, then returns.
      if (queue_.empty()) {
        return;
      }
      std::shared_ptr<IAction> action = std::move(queue_.front());
      queue_.pop_front();
      if (spin_.count() != 0) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
      }
      // Run unlocked, so that an action may itself call enqueue without deadlocking.
      lock.unlock();
      runSwallowing(*action);
      // Released before relocking, so the action's destructor also runs outside mutex_.
      action.reset();
      lock.lock();
    }
  }

  const std::chrono::microseconds spin_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  // Guarded by mutex_.
  std::deque<std::shared_ptr<IAction>> queue_;
  // queue_.size() when spin_ is set, written under mutex_, polled without it
  // by the spin.
  std::atomic<std::size_t> queued_{0};
  // Guarded by mutex_.
  bool stopping_ = false;
  // Runs run(); joined by the destructor.
  std::thread thread_;
};

// An action that enqueues another here runs it nested, before its own execute() returns, not after
// it.
class InlineActiveObject final : public IActiveObject {
 public:
  void enqueue(std::shared_ptr<IAction> action) override {
    runSwallowing(*action);
    action.reset();
  }
};

// Keeps its arguments by value and copies them into every object, so one factory can make many
// independent ones.
template <typename ActiveObject, typename... Args>
class Factory final : public IObjectFactory {
 public:
  explicit Factory(Args... args) : args_(args...) {}
  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::apply([](auto... args) { return std::make_shared<ActiveObject>(args...); }, args_);
  }

 private:
  const std::tuple<Args...> args_;
};

}  // namespace

std::shared_ptr<IObjectFactory> asioObjectFactory() {
  return std::make_shared<Factory<AsioActiveObject>>();
}

std::shared_ptr<IObjectFactory> condvarObjectFactory() {
  return std::make_shared<Factory<CondvarActiveObject>>();
}

std::shared_ptr<IObjectFactory> spinningCondvarObjectFactory(std::chrono::microseconds spin) {
  // A spin of zero behaves like condvarObjectFactory().
  return std::make_shared<Factory<CondvarActiveObject, std::chrono::microseconds>>(spin);
}

std::shared_ptr<IObjectFactory> inlineObjectFactory() {
  return std::make_shared<Factory<InlineActiveObject>>();
}

}  // namespace jeq::bench
