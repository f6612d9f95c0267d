// pollUntil: how one of the host's threads waits for a condition that no one
// signals, such as the platform's count of pending actions or the threads
// listed in /proc.
//
// The condition usually comes true within microseconds (the module's active
// object runs a completion; a thread that left its function leaves the
// process), and now and then takes long. So the waiter first yields its CPU
// between looks for 20 µs, letting the thread it waits for run on one CPU
// too, then sleeps between looks for 10 µs, doubling the pause up to 1 ms. A
// wait that ends soon costs no timer; a long one wakes at most a thousand
// times a second, as a 1 ms poll does. Pauses end at the deadline, never
// after it (a timer slack set by useFineTimerSlack() keeps them short).
//
// Thread safety: done() runs on the calling thread only.
#ifndef JEQ_HOST_WORKER_POLL_UNTIL_H
#define JEQ_HOST_WORKER_POLL_UNTIL_H

#include <algorithm>
#include <chrono>
#include <thread>

namespace jeq::host {

// Looks at done() until it answers true or `deadline` passes; answers its
// last answer. done() is asked at least once and never again after it
// answered true. `pause(d)` sleeps for d (a test passes one that records);
// every d is at most what is left to the deadline.
template <typename Done, typename Pause>
bool pollUntil(std::chrono::steady_clock::time_point deadline, Done done, Pause pause) {
  constexpr std::chrono::microseconds kYielding{20};
  constexpr std::chrono::microseconds kFirstPause{10};
  constexpr std::chrono::microseconds kLongestPause{1000};
  const auto yieldUntil = std::chrono::steady_clock::now() + kYielding;
  std::chrono::microseconds next = kFirstPause;
  for (;;) {
    if (done()) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    if (now < yieldUntil) {
      std::this_thread::yield();
      continue;
    }
    pause(std::min<std::chrono::steady_clock::duration>(next, deadline - now));
    next = std::min(next * 2, kLongestPause);
  }
}

template <typename Done>
bool pollUntil(std::chrono::steady_clock::time_point deadline, Done done) {
  return pollUntil(deadline, done,
                   [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); });
}

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_POLL_UNTIL_H
