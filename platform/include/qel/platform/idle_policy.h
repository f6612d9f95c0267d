// IdlePolicy: how long the worker of a threaded active object spins for new
// work before it sleeps on its condition variable.
//
// What it measures: every idle period of its worker, from the moment the
// worker found its queue empty until work (or a stop) arrived. The arrival is
// the moment the producer signalled, not the moment a sleeping worker woke,
// so the wake-up latency of the machine does not lengthen the gaps it sees.
//
// When it spins (kAdaptive): when a spin would have paid lately, that is
// when most of the recent idle periods ended within `maxSpin` (a score that
// moves an eighth of the way towards each new outcome, as an adaptive mutex
// keeps its spin count), and the CPU budget still holds a whole spin. Never
// when the worker and its producers have only one CPU between them: a
// producer could not run while the worker spins. Its worker counts them
// (cpusWithProducers: the CPUs of its own affinity mask and of the
// process's) when its thread starts and again whenever cpusDue says so: when
// it finds itself on another CPU than at the last count, which any change of
// its mask that excludes its CPU forces, and every kCpuRecheckPeriods idle
// periods, which catches the changes that move nothing (a mask widened, a
// process confined afterwards). So `taskset -c 3 host` never spins, while a
// worker pinned to a CPU of its own beside producers on another does.
//
// What it costs: a spin that ends in work replaces a sleep and a wake-up
// (a system call on each side and a context switch), so it is not charged.
// A spin that ends in sleep is charged in full against a budget that refills
// with wall-clock time at `budgetShare` (2%: at most 20 µs of fruitless
// spinning per millisecond, over the long run) and holds at most four whole
// spins. A worker fed once every 100 µs or slower never spins: its gaps are
// longer than `maxSpin`.
//
// kAlways spins `maxSpin` after every batch whenever the worker and its
// producers have more than one CPU ("latency at any price"); kNever always
// sleeps at once.
//
// Thread safety: an IdlePolicy belongs to one worker thread and is used only
// there. The process-wide settings (setIdlePolicySettings) may be changed
// from any thread and apply to the active objects created afterwards.
#ifndef QEL_PLATFORM_IDLE_POLICY_H
#define QEL_PLATFORM_IDLE_POLICY_H

#include <chrono>
#include <cstdint>

#include "qel/platform/api.h"

namespace qel::platform {

struct IdlePolicySettings {
  enum class Mode { kAdaptive, kAlways, kNever };

  Mode mode = Mode::kAdaptive;
  // The longest spin, and the longest idle period that a spin would catch.
  // 60 µs covers the gap between two bursts that a caller's short work and a
  // woken reporting thread leave (10 µs and 15-35 µs of wake-up here), and
  // stays well below the gaps of a caller that sends every 100 µs.
  std::chrono::microseconds maxSpin{60};
  // Share of wall-clock time that fruitless spins may take (kAdaptive only).
  double budgetShare = 0.02;
};

// The settings that spin whenever more than one CPU is there, for a host that
// wants latency at any price.
QEL_PLATFORM_API IdlePolicySettings latencyAtAnyPrice();

// Settings for the active objects that the threaded factory makes from now
// on; objects made earlier keep theirs.
QEL_PLATFORM_API void setIdlePolicySettings(const IdlePolicySettings& settings);
QEL_PLATFORM_API IdlePolicySettings idlePolicySettings();

// How many CPUs the calling thread and the process's producers may run on
// between them: the count that IdlePolicy's constructor and setCpus take for
// the policy of the calling thread's idle periods. It is the thread's own
// affinity mask, and only when that holds a single CPU its union with the
// process's affinity, which is the main thread's mask (what `taskset -p`
// shows; a confinement of the whole process, by taskset at launch or a
// cpuset, is in it). So a thread pinned to a CPU of its own counts the main
// thread's others, while a process confined to one CPU counts one. Answers
// 0 when the thread's mask cannot be read.
//
// Any thread; one or two system calls, no allocation, no lock. It sees the
// producers only through the main thread's mask: one pinned to another CPU
// while the main thread shares the calling thread's only CPU is missed (the
// count is one, and the policy sleeps: the safe side).
QEL_PLATFORM_API int cpusWithProducers();

class QEL_PLATFORM_API IdlePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // `cpus`: as setCpus, counted when the worker's thread started.
  IdlePolicy(const IdlePolicySettings& settings, int cpus, Clock::time_point now);

  // Whether the worker, about to begin an idle period on `cpu` (as
  // sched_getcpu answers; -1 when unknown), must count its CPUs again and
  // pass them to setCpus: on the first call, when `cpu` is another than at
  // the last count, and every kCpuRecheckPeriods calls.
  [[nodiscard]] bool cpusDue(int cpu) {
    if (cpu == countedOn_ && ++sinceCount_ < kCpuRecheckPeriods) {
      return false;
    }
    countedOn_ = cpu;
    sinceCount_ = 0;
    return true;
  }
  static constexpr unsigned kCpuRecheckPeriods = 1024;

  // `cpus`: how many CPUs the worker and its producers may run on between
  // them, as cpusWithProducers() answers on the worker's thread; 0 when
  // unknown, which counts as one.
  void setCpus(int cpus) { singleCpu_ = cpus < 2; }

  // The worker found its queue empty at `now`: answers how long to spin
  // before sleeping (zero: sleep at once).
  Clock::duration beginIdle(Clock::time_point now);

  // Work arrived at `arrived` (when the producer signalled); `caughtBySpin`
  // tells whether the spin answered by the last beginIdle saw it.
  void endIdle(Clock::time_point arrived, bool caughtBySpin);

  // The score of recent idle periods that a spin would have caught: 0 for
  // none, moving towards kFullScore while all are; the policy spins from
  // kFullScore / 2 on.
  [[nodiscard]] unsigned score() const { return score_; }
  static constexpr unsigned kFullScore = 256;

 private:
  void refill(Clock::time_point now);

  const IdlePolicySettings settings_;
  bool singleCpu_;
  // The CPU of the last count (kNoCpu before the first) and the idle
  // periods since.
  static constexpr int kNoCpu = -2;
  int countedOn_ = kNoCpu;
  unsigned sinceCount_ = 0;
  const Clock::duration maxSpin_;
  // How many spins the budget holds at most.
  static constexpr int kBudgetSpins = 4;
  // Fruitless spinning the worker may still do; refilled with wall time.
  Clock::duration budget_;
  Clock::time_point refilledAt_;
  Clock::time_point idleSince_;
  Clock::duration spin_{0};
  unsigned score_ = 0;
};

}  // namespace qel::platform

#endif  // QEL_PLATFORM_IDLE_POLICY_H
