// Interruption: a request to end the run early, and the watch that makes it
// on SIGINT, SIGTERM or SIGHUP in a run without a worker.
//
// Interruption is the flag the lifecycle thread consults between scenario
// steps and cycles; pauses wait on it, so that an interrupt ends them at
// once, and a wait elsewhere registers a Wake to be woken by it. Thread
// safety: every member may be called from any thread; the signal is an
// atomic, the sleepers' condition and the wakes are guarded by mutex_,
// which is held while a wake runs (so a wake's owner may take its own lock
// in it, and must not hold that lock while it registers or removes one).
//
// SignalWatch takes the signals that takeSignals() blocked with sigwait on
// a thread of its own: no code runs in a signal handler. The first signal requests the
// interruption (and calls the given announcement on the watch's thread);
// a second one ends the process at once with 128 + its number. Construct it
// on the main thread before any other thread starts; it lives until the
// run's end, and its destructor ends its thread.
#ifndef JEQ_HOST_WORKER_INTERRUPT_H
#define JEQ_HOST_WORKER_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace jeq::host {

class Interruption {
 public:
  // Requests the interruption on behalf of `signal`; later requests are
  // ignored. Answers whether this was the first.
  bool request(int signal);

  // The signal that requested the interruption, or 0 for none yet.
  [[nodiscard]] int signal() const { return signal_.load(std::memory_order_acquire); }
  [[nodiscard]] bool requested() const { return signal() != 0; }

  // Waits for `duration` or until the interruption is requested; answers
  // whether it was.
  bool sleepFor(std::chrono::milliseconds duration);

  // Calls `wake` when the interruption is requested, from construction to
  // destruction (at once, if it was requested before). Lives on the
  // waiting thread's stack.
  class Wake {
   public:
    Wake(Interruption& interruption, std::function<void()> wake);
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake();

   private:
    Interruption& interruption_;
    const std::function<void()> wake_;
  };

 private:
  std::atomic<int> signal_{0};
  std::mutex mutex_;
  // Signalled by request(); waited on under mutex_.
  std::condition_variable requested_;
  // Guarded by mutex_.
  std::vector<const std::function<void()>*> wakes_;
};

class SignalWatch {
 public:
  // `announce` runs on the watch's thread with the first signal's number.
  SignalWatch(Interruption& interruption, std::function<void(int)> announce);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

 private:
  void watch();

  Interruption& interruption_;
  const std::function<void(int)> announce_;
  // Set by the destructor before it wakes the watch's thread.
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_INTERRUPT_H
