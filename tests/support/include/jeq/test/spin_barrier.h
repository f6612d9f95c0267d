// SpinBarrier: lets a fixed number of threads leave a point together, for
// tests that need two calls to start at the same moment.
//
// A party that is not the last polls in a tight loop for up to kSpinTime, so
// that when all parties run at once they leave within a few instructions of
// each other; a blocking barrier would wake its sleepers microseconds after
// the last arrival, later than a whole report takes. A party that polled in
// vain (the last one is not running: a busy machine) goes to sleep, so that
// its CPU goes to a party that has yet to arrive. The last party wakes the
// sleepers only if there are any, so that when all poll it leaves as fast as
// they do. Reusable: each arrival of the last party opens a new generation.
//
// Threads: arriveAndWait() from `parties` threads per generation. What each
// party did before arriving happens before what every party does after
// leaving (`generation_`, and `mutex_` for a sleeper).
#ifndef JEQ_TEST_SPIN_BARRIER_H
#define JEQ_TEST_SPIN_BARRIER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jeq::test {

class SpinBarrier {
 public:
  // How long a party polls before it goes to sleep, and how many polls it
  // makes between two readings of the clock.
  static constexpr std::chrono::microseconds kSpinTime{50};
  static constexpr unsigned kPollsPerClockRead = 64;

  explicit SpinBarrier(unsigned parties) : parties_(parties) {}

  void arriveAndWait() {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        // A sleeper checks the generation under the mutex, so taking it here
        // orders the bump before that check or this notify after its wait.
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
      }
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned polls = 1;; ++polls) {
      if (generation_.load(std::memory_order_acquire) != generation) {
        return;
      }
      if (polls % kPollsPerClockRead == 0 && std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != generation; });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const unsigned parties_;
  // Parties arrived in the current generation.
  std::atomic<unsigned> arrived_{0};
  // Bumped by the last party of each generation, which lets the others go.
  std::atomic<unsigned> generation_{0};
  // Parties asleep on `wake_`; changed under `mutex_`.
  std::atomic<unsigned> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_SPIN_BARRIER_H
