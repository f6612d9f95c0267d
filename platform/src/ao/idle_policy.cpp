// IdlePolicy, the count of CPUs it takes, and the process-wide settings of
// the threaded active objects. See qel/platform/idle_policy.h.

#include "qel/platform/idle_policy.h"

#include <algorithm>
#include <mutex>

#include <sched.h>
#include <unistd.h>

namespace qel::platform {
namespace {

// Decides how long an idle worker spins before it sleeps, and keeps the process-wide settings
// behind that choice. A worker calls beginIdle when it finds no news and endIdle once work or a
// stop arrives. The outcome moves a score and may cost budget, and both steer the next adaptive
// spin.
struct SettingsSlot {
  std::mutex mutex;
  // Guarded by `mutex`.
  IdlePolicySettings settings;
};

// Never destroyed: active objects may be made during static destruction.
SettingsSlot& settingsSlot() {
  static auto* slot = new SettingsSlot;
  return *slot;
}

// A spin is worth it once the score says most recent idle periods ended
// within it.
constexpr unsigned kSpinScore = IdlePolicy::kFullScore / 2;

}  // namespace

IdlePolicySettings latencyAtAnyPrice() {
  IdlePolicySettings settings;
  settings.mode = IdlePolicySettings::Mode::kAlways;
  return settings;
}

// Reaches only active objects created afterwards, since each worker copies the settings when it is
// constructed.
void setIdlePolicySettings(const IdlePolicySettings& settings) {
  SettingsSlot& slot = settingsSlot();
  const std::lock_guard<std::mutex> lock(slot.mutex);
  slot.settings = settings;
}

IdlePolicySettings idlePolicySettings() {
  SettingsSlot& slot = settingsSlot();
  const std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.settings;
}

// The process's mask is read only when the thread's own holds a single CPU:
// a thread with several has another CPU for its producers anyway.
int cpusWithProducers() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) {
    return 0;
  }
  if (CPU_COUNT(&own) != 1) {
    return CPU_COUNT(&own);
  }
  cpu_set_t process;
  CPU_ZERO(&process);
  if (sched_getaffinity(getpid(), sizeof process, &process) == 0) {
    CPU_OR(&own, &own, &process);
  }
  return CPU_COUNT(&own);
}

// An unreadable affinity mask arrives as 0 CPUs and so counts as a single CPU, which rules out
// spinning in every mode.
IdlePolicy::IdlePolicy(const IdlePolicySettings& settings, int cpus, Clock::time_point now)
    : settings_(settings),
      singleCpu_(cpus < 2),
      maxSpin_(std::max(Clock::duration::zero(),
                        std::chrono::duration_cast<Clock::duration>(settings.maxSpin))),
      budget_(maxSpin_ * kBudgetSpins),
      refilledAt_(now),
      idleSince_(now) {}

void IdlePolicy::refill(Clock::time_point now) {
  const auto elapsed = std::chrono::duration<double, Clock::period>(now - refilledAt_);
  refilledAt_ = now;
  // With a budgetShare of 0.01, 10 ms since the last refill earn 100 µs of spinning.
  const auto earned =
      std::chrono::duration_cast<Clock::duration>(elapsed * std::max(0.0, settings_.budgetShare));
  budget_ = std::min(maxSpin_ * kBudgetSpins, budget_ + earned);
}

IdlePolicy::Clock::duration IdlePolicy::beginIdle(Clock::time_point now) {
  idleSince_ = now;
  // Cleared first, so that endIdle can't charge for an earlier period's spin.
  spin_ = Clock::duration::zero();
  if (singleCpu_) {
    return spin_;
  }
  switch (settings_.mode) {
    case IdlePolicySettings::Mode::kNever:
      break;
    case IdlePolicySettings::Mode::kAlways:
      spin_ = maxSpin_;
      break;
    case IdlePolicySettings::Mode::kAdaptive:
      refill(now);
      if (score_ >= kSpinScore && budget_ >= maxSpin_) {
        spin_ = maxSpin_;
      }
      break;
  }
  return spin_;
}

void IdlePolicy::endIdle(Clock::time_point arrived, bool caughtBySpin) {
  // Judged even when no spin ran, so the score can climb back while the worker only sleeps.
  const bool spinWouldCatch = arrived - idleSince_ <= maxSpin_;
  if (spinWouldCatch) {
    score_ += (kFullScore - score_) / 8;
  } else {
    score_ -= score_ / 8;
  }
  // Only a spin that missed costs budget.
  if (spin_ > Clock::duration::zero() && !caughtBySpin &&
      settings_.mode == IdlePolicySettings::Mode::kAdaptive) {
    budget_ -= std::min(budget_, spin_);
  }
}

}  // namespace qel::platform
