// Spin-waiting: cpuRelax(), the body of every spin-wait loop, and
// spinUntil(), a poll of a condition that gives up at a deadline.
//
// Both are inline, for the hot paths that spin: the idle worker of a
// threaded active object (active_objects.cpp) and the hand-offs of the test
// and benchmark harnesses. Neither orders memory itself: what the caller
// polls does (an acquire load of what the other thread stores with release).
// Any thread may call them; they keep no state between calls.
#ifndef QEL_PLATFORM_SPIN_WAIT_H
#define QEL_PLATFORM_SPIN_WAIT_H

#include <chrono>
#include <thread>

namespace qel::platform {

// Tells the core that this is a spin-wait loop: `pause` on x86, `yield` on
// AArch64, and elsewhere a yield of the thread to the scheduler.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Polls `done()` until it answers true, with a cpuRelax() after each poll
// that answered false, and reads Clock after every PollsPerClockRead of
// them. Answers true as soon as `done()` does; false once a reading of the
// clock is at or after `deadline`, which may be up to PollsPerClockRead
// polls after the deadline passed. `done()` is called at least once.
template <unsigned PollsPerClockRead, typename Clock, typename Duration, typename Done>
bool spinUntil(std::chrono::time_point<Clock, Duration> deadline, Done&& done) {
  static_assert(PollsPerClockRead > 0, "the clock must be read at some poll");
  unsigned polls = 0;
  while (!done()) {
    cpuRelax();
    if (++polls % PollsPerClockRead == 0 && Clock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

}  // namespace qel::platform

#endif  // QEL_PLATFORM_SPIN_WAIT_H
