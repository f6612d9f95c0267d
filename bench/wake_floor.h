// The floors that the round trips are measured against, each on a thread of
// its own that stands where the hand-off's worker stands.
//
// WakeFloor: the floor under every worker-asleep round trip.
//
// One thread of its own sleeps on a condition variable until the caller
// wakes it, then replies by counting in a Completions, which the caller
// polls as the road's caller polls for its completion. Nothing else: no
// queue, no action, no module. What a worker-asleep round trip costs beyond
// this is what its hand-off adds to waking a sleeping thread.
//
// CacheLineFloor: the floor under every worker-awake round trip. Its thread
// polls one atomic and copies each request into another, which the caller
// polls: one cache-line round trip between the two CPUs and nothing else.
// It polls only between begin() and end(), and sleeps otherwise, so that it
// leaves the worker's CPU to the worker while the hand-off is measured.
//
// Threads: roundTrip(), begin() and end() from one caller thread at a time;
// the replier is the object's own thread, joined by the destructor.
#ifndef JEQ_BENCH_WAKE_FLOOR_H
#define JEQ_BENCH_WAKE_FLOOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "jeq/bench/road.h"

namespace jeq::bench {

class WakeFloor {
 public:
  // Starts the replier, pinned to `cpu` (-1: unpinned).
  explicit WakeFloor(int cpu);
  ~WakeFloor();
  WakeFloor(const WakeFloor&) = delete;
  WakeFloor& operator=(const WakeFloor&) = delete;

  // Wakes the replier and polls for its reply; answers false if none came
  // within `timeout`.
  bool roundTrip(std::chrono::milliseconds timeout);

 private:
  void run(int cpu);

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::uint64_t requested_ = 0;
  bool stopping_ = false;
  // Counted by the replier once per request it saw.
  Completions replies_;
  std::thread thread_;
};

class CacheLineFloor {
 public:
  // Starts the replier, pinned to `cpu` (-1: unpinned), asleep.
  explicit CacheLineFloor(int cpu);
  ~CacheLineFloor();
  CacheLineFloor(const CacheLineFloor&) = delete;
  CacheLineFloor& operator=(const CacheLineFloor&) = delete;

  // Wakes the replier and returns once it polls.
  void begin();
  // One request and its reply; answers false if none came within `timeout`.
  bool roundTrip(std::chrono::milliseconds timeout);
  // Lets the replier sleep again.
  void end();

 private:
  void run(int cpu);

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  bool polling_ = false;
  bool stopping_ = false;
  // Set by the replier while it polls.
  std::atomic<bool> awake_{false};
  // polling_, read by the polling replier without the lock.
  std::atomic<bool> pollingFlag_{false};
  // The caller's requests and the replier's copies, a cache line apart.
  alignas(64) std::atomic<std::uint64_t> request_{0};
  alignas(64) std::atomic<std::uint64_t> reply_{0};
  std::thread thread_;
};

}  // namespace jeq::bench

#endif  // JEQ_BENCH_WAKE_FLOOR_H
