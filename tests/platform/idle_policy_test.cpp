// The idle policy alone, on a clock of its own: when it spins, when it stops,
// and what its fruitless spins may cost.
#include <chrono>
#include <ostream>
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
// catches it when the gap is within the spin.
class Drive {
 public:
  Drive(Mode mode, int cpus) : Drive(settingsOf(mode), cpus) {}
  Drive(const IdlePolicySettings& settings, int cpus) : policy_(settings, cpus, now_) {}

  // One idle period; answers the spin that the policy chose for it.
  Clock::duration idle(Clock::duration gap) {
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

  void pass(Clock::duration time) { now_ += time; }
  [[nodiscard]] Clock::duration elapsed() const { return now_ - Clock::time_point(); }
  [[nodiscard]] Clock::duration fruitless() const { return fruitless_; }
  IdlePolicy& policy() { return policy_; }

 private:
  Clock::time_point now_{};
  IdlePolicy policy_;
  Clock::duration fruitless_{0};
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
