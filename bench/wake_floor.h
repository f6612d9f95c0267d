// WakeFloor: the floor under every worker-asleep round trip.
//
// One thread of its own sleeps on a condition variable until the caller
// wakes it, then replies by counting in a Completions, which the caller
// polls as the road's caller polls for its completion. Nothing else: no
// queue, no action, no module. What a worker-asleep round trip costs beyond
// this is what its hand-off adds to waking a sleeping thread.
//
// Threads: roundTrip() from one caller thread at a time; the replier is the
// object's own thread, joined by the destructor.
#ifndef JEQ_BENCH_WAKE_FLOOR_H
#define JEQ_BENCH_WAKE_FLOOR_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/road.h"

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

}  // namespace jeq::bench

#endif  // JEQ_BENCH_WAKE_FLOOR_H
