// The idle policy alone, on a clock of its own: when it spins, when it stops,
// and what its fruitless spins may cost.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/platform/idle_policy.h"

namespace qel::platform {
namespace {

using Clock = IdlePolicy::Clock;
using Mode = IdlePolicySettings::Mode;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds kMaxSpin{30};
constexpr microseconds kShortGap{2};
constexpr microseconds kLongGap{100};

IdlePolicySettings settingsOf(Mode mode) {
  IdlePolicySettings settings;
  settings.mode = mode;
  settings.maxSpin = kMaxSpin;
  return settings;
}

// Drives a policy through idle periods on a simulated clock, as its worker
// would: each period begins now, work arrives after `gap`, and a spin
// catches it when the gap is within the spin. The worker runs on `cpu` and
// counts `cpus` of its own and its producers whenever the policy asks.
class Drive {
 public:
  Drive(Mode mode, int cpus) : Drive(settingsOf(mode), cpus) {}
  Drive(const IdlePolicySettings& settings, int cpus)
      : policy_(settings, cpus, now_), cpus_(cpus) {}

  // One idle period; answers the spin that the policy chose for it.
  Clock::duration idle(Clock::duration gap) {
    if (policy_.cpusDue(cpu_)) {
      ++counts_;
      policy_.setCpus(cpus_);
    }
    const Clock::duration spin = policy_.beginIdle(now_);
    const bool caught = spin > Clock::duration::zero() && gap <= spin;
    now_ += gap;
    if (spin > Clock::duration::zero() && !caught) {
      fruitless_ += spin;
    }
    policy_.endIdle(now_, caught);
    // The batch that the work makes takes a microsecond.
    now_ += microseconds(1);
    return spin;
  }

  // Spins chosen over `count` idle periods of `gap`.
  int spinsOver(int count, Clock::duration gap) {
    int spins = 0;
    for (int i = 0; i < count; ++i) {
      spins += idle(gap) > Clock::duration::zero() ? 1 : 0;
    }
    return spins;
  }

  // The worker's mask or the process's changed: the worker now runs on
  // `cpu`, and the CPUs it would count are `cpus`.
  void place(int cpu, int cpus) {
    cpu_ = cpu;
    cpus_ = cpus;
  }

  void pass(Clock::duration time) { now_ += time; }
  [[nodiscard]] int counts() const { return counts_; }
  [[nodiscard]] Clock::duration elapsed() const { return now_ - Clock::time_point(); }
  [[nodiscard]] Clock::duration fruitless() const { return fruitless_; }
  IdlePolicy& policy() { return policy_; }

 private:
  Clock::time_point now_{};
  IdlePolicy policy_;
  Clock::duration fruitless_{0};
  int cpu_ = 0;
  int cpus_;
  int counts_ = 0;
};

struct SpinCase {
  const char* name;
  Mode mode;
  int cpus;
  microseconds gap;
  // Spins expected in the last 100 of 200 idle periods of `gap`.
  int spinsLater;
};

std::ostream& operator<<(std::ostream& out, const SpinCase& c) { return out << c.name; }

class SpinChoice : public ::testing::TestWithParam<SpinCase> {};

TEST_P(SpinChoice, FollowsModeCpusAndGaps) {
  const SpinCase& c = GetParam();
  Drive drive(c.mode, c.cpus);
  drive.spinsOver(100, c.gap);
  EXPECT_EQ(drive.spinsOver(100, c.gap), c.spinsLater);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinChoice,
    ::testing::Values(SpinCase{"adaptiveShortGapsSpins", Mode::kAdaptive, 2, kShortGap, 100},
                      SpinCase{"adaptiveGapsOfTheSpinItselfSpin", Mode::kAdaptive, 4, kMaxSpin,
                               100},
                      SpinCase{"adaptiveLongGapsSleep", Mode::kAdaptive, 2, kLongGap, 0},
                      SpinCase{"adaptiveOneCpuSleeps", Mode::kAdaptive, 1, kShortGap, 0},
                      SpinCase{"adaptiveUnknownCpusSleeps", Mode::kAdaptive, 0, kShortGap, 0},
                      SpinCase{"alwaysSpinsOnLongGaps", Mode::kAlways, 2, kLongGap, 100},
                      SpinCase{"alwaysOneCpuSleeps", Mode::kAlways, 1, kShortGap, 0},
                      SpinCase{"neverSleeps", Mode::kNever, 4, kShortGap, 0}),
    [](const ::testing::TestParamInfo<SpinCase>& info) { return info.param.name; });

// The default settings against the gaps that callers leave: between bursts,
// a caller's 10 µs of work plus the wake-up of a sleeping reporting thread
// (15-35 µs, more on a busy host); between requests sent every 100 µs, at
// least 90 µs once the worker's own work is taken off.
struct DefaultCase {
  const char* name;
  microseconds gap;
  bool spins;
};

std::ostream& operator<<(std::ostream& out, const DefaultCase& c) { return out << c.name; }

class DefaultSettings : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultSettings, SpinOverTheGapsBetweenBurstsAndSleepBetweenPacedRequests) {
  const DefaultCase& c = GetParam();
  Drive drive(IdlePolicySettings{}, 4);
  drive.spinsOver(100, c.gap);
  EXPECT_EQ(drive.spinsOver(100, c.gap), c.spins ? 100 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, DefaultSettings,
    ::testing::Values(DefaultCase{"burstsBehindAPromptReporter", microseconds(25), true},
                      DefaultCase{"burstsBehindASlowWakingReporter", microseconds(45), true},
                      DefaultCase{"burstsBehindAReporterOnABusyHost", microseconds(55), true},
                      DefaultCase{"requestsEvery100us", microseconds(90), false}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return info.param.name; });

TEST(IdlePolicy, AFreshWorkerSleepsUntilShortGapsShowThatSpinningPays) {
  Drive drive(Mode::kAdaptive, 2);
  EXPECT_EQ(drive.idle(kShortGap), Clock::duration::zero());
  int sleptFirst = 1;
  while (drive.idle(kShortGap) == Clock::duration::zero()) {
    ++sleptFirst;
    ASSERT_LT(sleptFirst, 20) << "short gaps never made the policy spin";
  }
  EXPECT_GE(sleptFirst, 3) << "one short gap is not yet a pattern";
  EXPECT_EQ(drive.idle(kShortGap), std::chrono::duration_cast<Clock::duration>(kMaxSpin));
}

TEST(IdlePolicy, StopsSpinningSoonAfterTheGapsGrowLong) {
  Drive drive(Mode::kAdaptive, 2);
  drive.spinsOver(100, kShortGap);
  ASSERT_GT(drive.idle(kShortGap), Clock::duration::zero());
  EXPECT_LE(drive.spinsOver(100, kLongGap), 8);
  EXPECT_EQ(drive.spinsOver(100, kLongGap), 0);
}

TEST(IdlePolicy, SpinsThatFindWorkCostNoBudget) {
  Drive drive(Mode::kAdaptive, 2);
  drive.spinsOver(100, kShortGap);
  EXPECT_EQ(drive.spinsOver(10000, kShortGap), 10000);
  EXPECT_EQ(drive.fruitless(), Clock::duration::zero());
}

TEST(IdlePolicy, AnEmptyBudgetStopsSpinningUntilWallTimeRefillsIt) {
  Drive drive(Mode::kAdaptive, 2);
  drive.spinsOver(100, kShortGap);
  // Fruitless spins lower the score too slowly to stop the spinning by
  // themselves: the budget, which holds four, does.
  const microseconds justMissed = kMaxSpin + microseconds(1);
  EXPECT_EQ(drive.spinsOver(5, justMissed), 4);
  ASSERT_GE(drive.policy().score(), IdlePolicy::kFullScore / 2);
  drive.pass(milliseconds(2));
  EXPECT_GT(drive.idle(kShortGap), Clock::duration::zero()) << "2 ms at 2% earn one spin";
}

// Patterns that fool the score: a few short gaps, then a long one. Over a
// simulated second, fruitless spinning stays within the budget's share of
// the time plus what the budget holds at the start.
class Budget : public ::testing::TestWithParam<int> {};

TEST_P(Budget, BoundsFruitlessSpinningByItsShareOfWallTime) {
  const int shortGaps = GetParam();
  Drive drive(Mode::kAdaptive, 2);
  while (drive.elapsed() < std::chrono::seconds(1)) {
    drive.spinsOver(shortGaps, kShortGap);
    drive.idle(kLongGap);
  }
  const IdlePolicySettings settings = settingsOf(Mode::kAdaptive);
  const auto allowed = std::chrono::duration_cast<Clock::duration>(
      drive.elapsed() * settings.budgetShare + settings.maxSpin * 4);
  EXPECT_GT(drive.fruitless(), Clock::duration::zero()) << "the pattern never fooled the score";
  EXPECT_LE(drive.fruitless(), allowed);
}

INSTANTIATE_TEST_SUITE_P(ShortGapsBeforeEachLongOne, Budget, ::testing::Values(3, 7, 15, 63));

// A long quiet spell earns no more than the budget holds: the pattern that
// fools the score, run right after it, spins fruitlessly no more than over
// any other stretch of the same length.
class QuietSpell : public ::testing::TestWithParam<std::chrono::seconds> {};

TEST_P(QuietSpell, EarnsNoMoreThanTheBudgetHolds) {
  Drive drive(Mode::kAdaptive, 2);
  drive.spinsOver(100, kShortGap);
  drive.pass(GetParam());
  const Clock::duration quietAt = drive.elapsed();
  const Clock::duration fruitlessBefore = drive.fruitless();
  for (int i = 0; i < 100; ++i) {
    drive.spinsOver(3, kShortGap);
    drive.idle(kLongGap);
  }
  const IdlePolicySettings settings = settingsOf(Mode::kAdaptive);
  const auto allowed = std::chrono::duration_cast<Clock::duration>(
      (drive.elapsed() - quietAt) * settings.budgetShare + settings.maxSpin * 4);
  EXPECT_GT(drive.fruitless(), fruitlessBefore) << "the pattern never fooled the score";
  EXPECT_LE(drive.fruitless() - fruitlessBefore, allowed);
}

INSTANTIATE_TEST_SUITE_P(Lengths, QuietSpell,
                         ::testing::Values(std::chrono::seconds(1), std::chrono::seconds(3600)),
                         [](const ::testing::TestParamInfo<std::chrono::seconds>& info) {
                           return "quietFor" + std::to_string(info.param.count()) + "s";
                         });

// How the verdict on CPUs follows a change of the worker's or the process's
// mask, in a worker fed short gaps under kAlways (which spins whenever more
// than one CPU is there): the worker counts at once when it finds itself on
// another CPU, and within kCpuRecheckPeriods idle periods otherwise.
struct CpuChange {
  const char* name;
  int cpusBefore;
  // Where the change leaves the worker, and what it then counts.
  int cpuAfter;
  int cpusAfter;
  // The idle periods the new verdict may take to show.
  unsigned within;
};

std::ostream& operator<<(std::ostream& out, const CpuChange& c) { return out << c.name; }

class CpuVerdict : public ::testing::TestWithParam<CpuChange> {};

TEST_P(CpuVerdict, FollowsTheMasksWithinItsRecheckPeriod) {
  const CpuChange& c = GetParam();
  Drive drive(Mode::kAlways, c.cpusBefore);
  const bool spunBefore = drive.spinsOver(10, kShortGap) == 10;
  ASSERT_EQ(spunBefore, c.cpusBefore >= 2);
  drive.place(c.cpuAfter, c.cpusAfter);
  const bool spinsAfter = c.cpusAfter >= 2;
  unsigned periods = 0;
  while ((drive.idle(kShortGap) > Clock::duration::zero()) != spinsAfter) {
    ++periods;
    ASSERT_LE(periods, c.within) << "the verdict did not follow the change";
  }
  EXPECT_EQ(drive.spinsOver(100, kShortGap), spinsAfter ? 100 : 0);
}

constexpr unsigned kRecheck = IdlePolicy::kCpuRecheckPeriods;

INSTANTIATE_TEST_SUITE_P(
    Changes, CpuVerdict,
    ::testing::Values(CpuChange{"workerPinnedAwayFromItsProducersCpu", 1, 1, 2, 0},
                      CpuChange{"workerMovedOntoItsProducersOnlyCpu", 2, 1, 1, 0},
                      CpuChange{"workerMaskWidenedInPlace", 1, 0, 4, kRecheck},
                      CpuChange{"processConfinedToTheWorkersCpu", 4, 0, 1, kRecheck}),
    [](const ::testing::TestParamInfo<CpuChange>& info) { return info.param.name; });

TEST(IdlePolicy, CountsCpusOncePerRecheckPeriodOnTheSameCpu) {
  Drive drive(Mode::kAdaptive, 2);
  const int periods = static_cast<int>(kRecheck) * 10;
  drive.spinsOver(periods, kShortGap);
  // At the first idle period and at every kRecheck-th after it.
  EXPECT_EQ(drive.counts(), 10);
}

TEST(IdlePolicySettings, ApplyToObjectsMadeAfterwardsAndLatencyAtAnyPriceAlwaysSpins) {
  const IdlePolicySettings saved = idlePolicySettings();
  EXPECT_EQ(saved.mode, Mode::kAdaptive);
  EXPECT_EQ(latencyAtAnyPrice().mode, Mode::kAlways);
  setIdlePolicySettings(latencyAtAnyPrice());
  EXPECT_EQ(idlePolicySettings().mode, Mode::kAlways);
  setIdlePolicySettings(saved);
  EXPECT_EQ(idlePolicySettings().mode, Mode::kAdaptive);
}

}  // namespace
}  // namespace qel::platform
