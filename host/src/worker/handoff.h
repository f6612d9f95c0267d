// Handoff: how one of the host's threads waits for news that another brings,
// at the cost of the platform's own hand-off.
//
// The waiter asks for a condition of its own (checked under whatever lock
// guards it); until it holds, the waiter spins on the handoff's signal for
// as long as the platform's idle policy answers (qel/platform/idle_policy.h,
// with the process-wide settings of --idle-policy), yielding its CPU every
// few polls (the host's threads and the module's may outnumber the CPUs,
// and the thread waited for may be waiting for this one's), then sleeps on
// the handoff's condition variable until signalled or until its deadline. A
// bringer changes the condition's state first, then calls signal(), which
// notifies only when the waiter sleeps. So a hand-off between two threads
// that follow each other closely costs what a spin costs, as between the
// module and its active object, while a waiter that waits long sleeps and
// never spins beyond the policy's budget. The policy judges the CPUs as an
// active object's worker does: those of the waiter's mask and, when that
// holds one, of the process's (cpusWithProducers), counted at the first wait
// and again whenever its cpusDue says so. So a waiter pinned alone beside
// the process's other CPUs spins, while a process confined to one CPU never
// does. A handoff's first wait never spins (for a server's thread it is the
// wait from its start to its first task); after it the policy counts as if
// its recent waits had been short, so the first transitions of a cycle spin.
//
// On a participant of the token scheduler (--explore) a wait neither spins
// nor sleeps on the handoff: it gives the token back until its condition
// holds (worker/scheduled_wait.h), and signal() has nothing to wake, since
// the bringer's next step lets the waiter look again.
//
// Memory ordering: signal() and the waiter's look at the signal are
// sequentially consistent, so a waiter that goes to sleep either sees the
// signal or is seen sleeping; the condition itself is ordered by its lock.
//
// useFineTimerSlack() gives the calling thread a timer slack of 1 ns, so
// that a timed wait of the host's own threads ends at its deadline, not up
// to the kernel's default 50 µs later.
//
// Thread safety: signal() from any thread; waitUntil from one thread at a
// time (the policy is guarded by the handoff's mutex). Lifetime: every
// thread that may signal or wait must be done with it before it goes.
#ifndef JEQ_HOST_WORKER_HANDOFF_H
#define JEQ_HOST_WORKER_HANDOFF_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "qel/platform/idle_policy.h"

namespace jeq::host {

void useFineTimerSlack();

class Handoff {
 public:
  using Clock = qel::platform::IdlePolicy::Clock;

  // `longestSpin` bounds the policy's spin (and so the waits it judges a
  // spin would catch) below the settings' own.
  explicit Handoff(std::chrono::microseconds longestSpin = std::chrono::microseconds::max())
      : longestSpin_(longestSpin) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Waits until `ready()` answers true or `deadline` passes; answers the
  // last answer of `ready()`, which is called at least once, never again
  // once it answered true, and never with the handoff's mutex held. `what`
  // names the wait in the token scheduler's decisions and must outlive the
  // call.
  bool waitUntil(Clock::time_point deadline, const std::function<bool()>& ready, const char* what);

  // Tells the waiter that the state of its condition changed.
  void signal();

 private:
  // Spins for the signal as long as the policy answers; answers whether it
  // came.
  bool spin(Clock::time_point deadline);

  const std::chrono::microseconds longestSpin_;
  std::atomic<bool> signalled_{false};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  // Made by the first wait; judges the CPUs of the thread that waits.
  // Guarded by mutex_.
  std::optional<qel::platform::IdlePolicy> policy_;
  // When a signal found the waiter asleep. Guarded by mutex_.
  Clock::time_point signalledAt_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_HANDOFF_H
