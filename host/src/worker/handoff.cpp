#include "worker/handoff.h"

#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>

#include "qel/platform/schedule.h"
#include "qel/platform/spin_wait.h"
#include "worker/scheduled_wait.h"

namespace jeq::host {
namespace {

// Polls of the signal between two looks at the clock while spinning.
constexpr unsigned kPollsPerClockRead = 64;
// Short waits that a new policy is primed with: enough to bring its score
// just over the spinning mark (each moves it an eighth of the way up).
constexpr int kPrimingWaits = 6;

}  // namespace

void useFineTimerSlack() {
  // A failure leaves the default slack: waits then end a little late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool Handoff::waitUntil(Clock::time_point deadline, const std::function<bool()>& ready,
                        const char* what) {
  if (qel::platform::onScheduledThread()) {
    // A spin or a sleep would keep the token from the thread waited for.
    return tokenWaitUntil(deadline, ready, what);
  }
  signalled_.store(false);
  if (ready()) {
    return true;
  }
  const Clock::time_point idleSince = Clock::now();
  Clock::duration spinFor{0};
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!policy_) {
      qel::platform::IdlePolicySettings settings = qel::platform::idlePolicySettings();
      settings.maxSpin = std::min(settings.maxSpin, longestSpin_);
      policy_.emplace(settings, qel::platform::cpusWithProducers(), idleSince);
      first = true;
    } else {
      if (policy_->cpusDue(sched_getcpu())) {
        policy_->setCpus(qel::platform::cpusWithProducers());
      }
      spinFor = policy_->beginIdle(idleSince);
    }
  }
  bool caught = spinFor > Clock::duration::zero() && spin(std::min(idleSince + spinFor, deadline));
  Clock::time_point arrived = Clock::now();
  bool answer = false;
  for (;;) {
    signalled_.store(false);
    if (ready()) {
      answer = true;
      break;
    }
    caught = false;
    bool woken = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_.store(true);
      const auto signalled = [this] { return signalled_.load(); };
      if (deadline == Clock::time_point::max()) {
        wakeUp_.wait(lock, signalled);
        woken = true;
      } else {
        woken = wakeUp_.wait_until(lock, deadline, signalled);
      }
      sleeping_.store(false);
      arrived = woken ? signalledAt_ : Clock::now();
    }
    if (!woken) {
      answer = ready();
      break;
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (first) {
    // The first wait of a thread's handoff is its start-up, which is long;
    // it sleeps. Then the policy is primed with short waits: the host's
    // hand-offs follow each other closely (a transition follows the last at
    // once), and a fresh policy would sleep through its first few. A wait
    // that turns out long takes the score back below the spinning mark.
    for (int i = 0; i < kPrimingWaits; ++i) {
      policy_->beginIdle(arrived);
      policy_->endIdle(arrived, false);
    }
  } else {
    policy_->endIdle(arrived, caught);
  }
  return answer;
}

void Handoff::signal() {
  signalled_.store(true);
  if (sleeping_.load()) {
    {
      // Once the lock is had, the sleeper waits on wakeUp_.
      const std::lock_guard<std::mutex> lock(mutex_);
      signalledAt_ = Clock::now();
    }
    // Outside the lock, so that the woken waiter does not run into it.
    wakeUp_.notify_all();
  }
}

bool Handoff::spin(Clock::time_point deadline) {
  for (unsigned polls = 1;; ++polls) {
    if (signalled_.load(std::memory_order_acquire)) {
      return true;
    }
    qel::platform::cpuRelax();
    if (polls % kPollsPerClockRead == 0) {
      if (Clock::now() >= deadline) {
        return false;
      }
      // A thread that this one waits for may be runnable on this very CPU.
      sched_yield();
    }
  }
}

}  // namespace jeq::host
