// The comparison active objects. See baseline_active_objects.h.
#include "baseline_active_objects.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace jeq::bench {
namespace {

using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;

void runSwallowing(IAction& action) {
  try {
    action.execute();
  } catch (...) {
    // A failed completion must not end the worker; the comparison objects
    // have nobody to report it to.
    return;
  }
}

class AsioActiveObject final : public IActiveObject {
 public:
  AsioActiveObject() : thread_([this] { context_.run(); }) {}
  AsioActiveObject(const AsioActiveObject&) = delete;
  AsioActiveObject& operator=(const AsioActiveObject&) = delete;

  ~AsioActiveObject() override {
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
  CondvarActiveObject() : thread_([this] { run(); }) {}
  CondvarActiveObject(const CondvarActiveObject&) = delete;
  CondvarActiveObject& operator=(const CondvarActiveObject&) = delete;

  ~CondvarActiveObject() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wakeUp_.notify_one();
    thread_.join();
  }

  void enqueue(std::shared_ptr<IAction> action) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(action));
    }
    wakeUp_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wakeUp_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        return;
      }
      std::shared_ptr<IAction> action = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      runSwallowing(*action);
      action.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  // Guarded by mutex_.
  std::deque<std::shared_ptr<IAction>> queue_;
  // Guarded by mutex_.
  bool stopping_ = false;
  // Runs run(); joined by the destructor.
  std::thread thread_;
};

template <typename ActiveObject>
class Factory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::make_shared<ActiveObject>();
  }
};

}  // namespace

std::shared_ptr<IObjectFactory> asioObjectFactory() {
  return std::make_shared<Factory<AsioActiveObject>>();
}

std::shared_ptr<IObjectFactory> condvarObjectFactory() {
  return std::make_shared<Factory<CondvarActiveObject>>();
}

}  // namespace jeq::bench
