// SpinBarrier: lets a fixed number of threads leave a point together, for
// tests that need two calls to start at the same moment.
//
// Each party polls until the last one has arrived, so that all leave within
// a few instructions of each other; a blocking barrier wakes its sleepers
// microseconds after the last arrival, later than a whole report takes. A
// party polls in a tight loop first and then yields between polls, so that
// on a busy machine it gives its CPU to a party that has yet to arrive.
// Reusable: every arrival of the last party opens a new generation.
//
// Threads: arriveAndWait() from any `parties` threads per generation. The
// barrier orders what each party did before arriving before what every party
// does after leaving (acquire/release on `generation_`).
#ifndef TESTS_MODULE_SPIN_BARRIER_H
#define TESTS_MODULE_SPIN_BARRIER_H

#include <atomic>
#include <thread>

namespace jeq_test {

class SpinBarrier {
 public:
  // Polls without yielding, a few microseconds' worth.
  static constexpr unsigned kTightPolls = 20000;

  explicit SpinBarrier(unsigned parties) : parties_(parties) {}

  void arriveAndWait() {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
      return;
    }
    for (unsigned polls = 0; generation_.load(std::memory_order_acquire) == generation; ++polls) {
      if (polls >= kTightPolls) {
        std::this_thread::yield();
      }
    }
  }

 private:
  const unsigned parties_;
  // Parties arrived in the current generation.
  std::atomic<unsigned> arrived_{0};
  // Bumped by the last party of each generation, which lets the others go.
  std::atomic<unsigned> generation_{0};
};

}  // namespace jeq_test

#endif  // TESTS_MODULE_SPIN_BARRIER_H
