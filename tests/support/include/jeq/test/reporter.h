// Reporter: a reporting thread of its own, as an engine's.
//
// Lifetime: the thread starts in the constructor; the destructor lets it
// report what is queued and joins it.
// Threads: report() from any thread; serverDone runs on the reporter's.
#ifndef JEQ_TEST_REPORTER_H
#define JEQ_TEST_REPORTER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::test {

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

  void report(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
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
      std::shared_ptr<qel::iface::eii::IServerDoneNotification> next = std::move(queue_.front());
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
  std::deque<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_REPORTER_H
