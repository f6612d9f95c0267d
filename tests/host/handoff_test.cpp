#include "worker/handoff.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "jeq/test/cpu_masks.h"
#include "jeq/test/waits.h"
#include "qel/platform/idle_policy.h"
#include "qel/platform/schedule.h"

namespace jeq::host {
namespace {

using jeq::test::eventually;
using qel::platform::IdlePolicySettings;
using std::chrono::milliseconds;

constexpr milliseconds kBound{10000};

// Each case runs with the idle policy of its mode: spinning before every
// sleep, or never.
class HandoffTest : public ::testing::TestWithParam<IdlePolicySettings::Mode> {
 protected:
  HandoffTest() : saved_(qel::platform::idlePolicySettings()) {
    IdlePolicySettings settings = saved_;
    settings.mode = GetParam();
    qel::platform::setIdlePolicySettings(settings);
    // A handoff's first wait never spins: each case waits after it.
    handoff_.waitUntil(
        Handoff::Clock::now(), [] { return false; }, "first");
  }
  ~HandoffTest() override { qel::platform::setIdlePolicySettings(saved_); }

  // Starts a waiter for `ready` until no deadline; answers its future.
  std::future<bool> waiter(std::function<bool()> ready) {
    return std::async(std::launch::async, [this, ready = std::move(ready)] {
      return handoff_.waitUntil(Handoff::Clock::time_point::max(), ready, "waiter");
    });
  }

  // Ends a waiter that the test saw stuck, so that the test can fail.
  void release(std::atomic<bool>& flag) {
    flag.store(true);
    handoff_.signal();
  }

  const IdlePolicySettings saved_;
  Handoff handoff_;
};

TEST_P(HandoffTest, AConditionThatHoldsEndsTheWaitAtOnce) {
  EXPECT_TRUE(handoff_.waitUntil(
      Handoff::Clock::time_point::max(), [] { return true; }, "holds"));
}

TEST_P(HandoffTest, AWaitThatNothingEndsAnswersFalseAtItsDeadline) {
  EXPECT_FALSE(handoff_.waitUntil(
      Handoff::Clock::now() + milliseconds(1), [] { return false; }, "ends"));
}

// The bringer changes the state and signals while the waiter is between
// its last look at the condition and its sleep: the signal must not be lost.
TEST_P(HandoffTest, ASignalBetweenTheLastLookAndTheSleepIsNotLost) {
  std::atomic<bool> flag{false};
  std::atomic<int> looks{0};
  std::future<bool> waited = waiter([&] {
    if (flag.load()) {
      return true;
    }
    // The look before the sleep (the second: the first comes before any
    // spin): the state changes and the signal comes before it answers.
    if (++looks == 2) {
      std::thread([&] {
        flag.store(true);
        handoff_.signal();
      }).join();
    }
    return false;
  });
  const bool ended = waited.wait_for(kBound) == std::future_status::ready;
  if (!ended) {
    release(flag);
  }
  EXPECT_TRUE(ended) << "the waiter slept through the signal";
  EXPECT_TRUE(waited.get());
}

// The waiter is asleep (it looked at the condition a third time only once
// woken) when the bringer signals.
TEST_P(HandoffTest, ASignalWakesASleepingWaiter) {
  std::atomic<bool> flag{false};
  std::promise<void> lookedTwice;
  std::atomic<int> looks{0};
  std::future<bool> waited = waiter([&] {
    if (++looks == 2) {
      lookedTwice.set_value();
    }
    return flag.load();
  });
  ASSERT_EQ(lookedTwice.get_future().wait_for(kBound), std::future_status::ready);
  flag.store(true);
  handoff_.signal();
  const bool ended = waited.wait_for(kBound) == std::future_status::ready;
  if (!ended) {
    release(flag);
  }
  EXPECT_TRUE(ended) << "the signal did not wake the waiter";
  EXPECT_TRUE(waited.get());
}

INSTANTIATE_TEST_SUITE_P(Modes, HandoffTest,
                         ::testing::Values(IdlePolicySettings::Mode::kAlways,
                                           IdlePolicySettings::Mode::kNever),
                         [](const ::testing::TestParamInfo<IdlePolicySettings::Mode>& mode) {
                           return mode.param == IdlePolicySettings::Mode::kAlways ? "Spinning"
                                                                                  : "Sleeping";
                         });

// Where a handoff's waiter and the process's other threads may run, with
// real masks: under latencyAtAnyPrice() with an hour-long spin, a waiter
// spins whenever it and the process's main thread (the test's) have two CPUs
// between them, and sleeps at once otherwise, also once the masks changed
// after it counted.
enum class Placement {
  // The waiter pins itself to the first CPU; the main thread keeps its mask.
  kAloneInAProcessOfMore,
  // The main thread pins itself to the first CPU, then starts the waiter,
  // which inherits its mask.
  kConfined,
  // As kAloneInAProcessOfMore for a wait that counts the CPUs; then the main
  // thread pins itself to the second CPU and the waiter follows it there.
  kMovedOntoTheMainThreadsOnlyCpu,
  // As kAloneInAProcessOfMore for a wait that counts the CPUs; then the main
  // thread pins itself to the waiter's CPU, which moves no thread, and the
  // waiter's next count is the periodic one.
  kProcessConfinedAfterwards,
};

struct CpuPlacement {
  const char* name;
  Placement placement;
  bool spins;
};

std::ostream& operator<<(std::ostream& out, const CpuPlacement& c) { return out << c.name; }

constexpr std::chrono::hours kForEver{1};
// The CPU time that shows a waiter spinning: a wait that never looks at its
// condition again spends it only spinning.
constexpr milliseconds kSpun{5};

class HandoffCpus : public ::testing::TestWithParam<CpuPlacement> {
 protected:
  HandoffCpus() : saved_(qel::platform::idlePolicySettings()) {
    IdlePolicySettings settings = qel::platform::latencyAtAnyPrice();
    settings.maxSpin = kForEver;
    qel::platform::setIdlePolicySettings(settings);
  }
  ~HandoffCpus() override { qel::platform::setIdlePolicySettings(saved_); }

  const IdlePolicySettings saved_;
};

TEST_P(HandoffCpus, AWaiterSpinsOnlyWithTwoCpusBetweenItAndTheMainThread) {
  const CpuPlacement& c = GetParam();
  const std::vector<int> cpus = jeq::test::cpusOfThisThread();
  if (cpus.size() < 2) {
    GTEST_SKIP() << "one CPU in the affinity mask: no waiter may spin";
  }
  const jeq::test::MaskScope mainMask;
  if (c.placement == Placement::kConfined) {
    ASSERT_TRUE(jeq::test::pinThisThread(cpus[0]));
  }
  const bool recounts = c.placement == Placement::kMovedOntoTheMainThreadsOnlyCpu ||
                        c.placement == Placement::kProcessConfinedAfterwards;
  struct Placed {
    bool pinned = true;
    clockid_t clock{};
  };
  std::promise<void> counted;
  std::promise<void> mainPlaced;
  std::promise<Placed> placed;
  std::atomic<int> looks{0};
  std::atomic<bool> flag{false};
  Handoff handoff;
  std::thread waiter([&] {
    Placed got;
    if (c.placement != Placement::kConfined) {
      got.pinned = jeq::test::pinThisThread(cpus[0]);
    }
    const auto never = [] { return false; };
    handoff.waitUntil(Handoff::Clock::now(), never, "first");
    if (recounts) {
      handoff.waitUntil(Handoff::Clock::now(), never, "counts");
      counted.set_value();
      mainPlaced.get_future().wait_for(kBound);
      if (c.placement == Placement::kMovedOntoTheMainThreadsOnlyCpu) {
        got.pinned = got.pinned && jeq::test::pinThisThread(cpus[1]);
      } else {
        // The count before the measured wait is the periodic one.
        for (unsigned i = 1; i < qel::platform::IdlePolicy::kCpuRecheckPeriods; ++i) {
          handoff.waitUntil(Handoff::Clock::now(), never, "short");
        }
      }
    }
    pthread_getcpuclockid(pthread_self(), &got.clock);
    placed.set_value(got);
    handoff.waitUntil(
        Handoff::Clock::time_point::max(),
        [&] {
          ++looks;
          return flag.load();
        },
        "measured");
  });
  const auto release = [&] {
    flag.store(true);
    handoff.signal();
    waiter.join();
  };
  if (recounts) {
    const bool countedInTime = counted.get_future().wait_for(kBound) == std::future_status::ready;
    const int target =
        c.placement == Placement::kMovedOntoTheMainThreadsOnlyCpu ? cpus[1] : cpus[0];
    const bool mainPinned = jeq::test::pinThisThread(target);
    mainPlaced.set_value();
    if (!countedInTime || !mainPinned) {
      release();
      FAIL() << "the waiter did not count, or the main thread could not pin itself";
    }
  }
  std::future<Placed> ran = placed.get_future();
  if (ran.wait_for(kBound) != std::future_status::ready) {
    release();
    FAIL() << "the waiter never reached its measured wait";
  }
  const Placed got = ran.get();
  if (!got.pinned) {
    release();
    FAIL() << "the waiter could not pin itself";
  }

  if (c.spins) {
    const std::chrono::nanoseconds before = jeq::test::cpuTimeOf(got.clock);
    const auto spun = [&got, before] { return jeq::test::cpuTimeOf(got.clock) - before >= kSpun; };
    // A spinning waiter yields its CPU every few polls, so beside a busy load
    // it earns its CPU time slowly; one that stops spinning looks again.
    EXPECT_TRUE(eventually([&] { return spun() || looks.load() >= 2; }));
    EXPECT_EQ(looks.load(), 1) << "the waiter looked at its condition again: it stopped spinning";
    EXPECT_TRUE(spun()) << "the waiter did not spin";
  } else {
    // Its second look comes once the spin it was answered is over.
    EXPECT_TRUE(eventually([&looks] { return looks.load() >= 2; })) << "the waiter spun";
  }
  release();
}

INSTANTIATE_TEST_SUITE_P(
    Placements, HandoffCpus,
    ::testing::Values(CpuPlacement{"waiterPinnedAloneInAProcessOfMore",
                                   Placement::kAloneInAProcessOfMore, true},
                      CpuPlacement{"processConfinedToOneCpu", Placement::kConfined, false},
                      CpuPlacement{"waiterMovedOntoTheMainThreadsOnlyCpu",
                                   Placement::kMovedOntoTheMainThreadsOnlyCpu, false},
                      CpuPlacement{"processConfinedAfterTheWaiterCounted",
                                   Placement::kProcessConfinedAfterwards, false}),
    [](const ::testing::TestParamInfo<CpuPlacement>& info) { return info.param.name; });

// Waits on `handoff` until `ready` holds; `looked` is kept at its first look.
bool waitTellingTheFirstLook(Handoff& handoff, std::promise<void>& looked,
                             const std::function<bool()>& ready) {
  bool first = true;
  return handoff.waitUntil(
      Handoff::Clock::time_point::max(),
      [&] {
        if (first) {
          first = false;
          looked.set_value();
        }
        return ready();
      },
      "waiter");
}

// On a participant of the token scheduler a wait gives the token back. The
// bringer joins only once the waiter has looked, so the waiter waits first;
// a waiter that kept the token would keep the bringer out until the bound
// passed it over.
TEST(HandoffOnAParticipant, AWaiterGivesTheTokenToTheThreadItWaitsFor) {
  qel::platform::SchedulerOptions options;
  options.seed = {0x5a3c, 1};
  options.blockedBound = kBound;
  const auto scheduler = std::make_shared<qel::platform::Scheduler>(options);
  Handoff handoff;
  std::atomic<bool> flag{false};
  std::promise<void> looked;
  std::thread bringer([&] {
    looked.get_future().wait();
    const qel::platform::ScheduledThread self(
        qel::platform::reserveParticipant(scheduler, "bringer"));
    flag.store(true);
    handoff.signal();
  });
  {
    const qel::platform::ScheduledThread self(
        qel::platform::reserveParticipant(scheduler, "waiter"));
    EXPECT_TRUE(waitTellingTheFirstLook(handoff, looked, [&] { return flag.load(); }));
  }
  bringer.join();
  for (const qel::platform::ScheduleDecision& d : scheduler->decisions()) {
    EXPECT_NE(d.kind, qel::platform::ScheduleDecision::Kind::kBlockedOutside) << describe(d);
  }
}

// A waiter's condition may take what it waited for (a task from a queue), so
// it is not asked again once it answered true, also when the waiter found it
// true by itself while no participant held the token.
TEST(HandoffOnAParticipant, AConditionThatAnsweredTrueIsNotAskedAgain) {
  const auto scheduler =
      std::make_shared<qel::platform::Scheduler>(qel::platform::SchedulerOptions{});
  Handoff handoff;
  std::atomic<bool> flag{false};
  std::promise<void> looked;
  std::thread bringer([&] {
    looked.get_future().wait();
    flag.store(true);
    handoff.signal();
  });
  int askedAfterTrue = 0;
  {
    const qel::platform::ScheduledThread self(
        qel::platform::reserveParticipant(scheduler, "waiter"));
    bool answeredTrue = false;
    EXPECT_TRUE(waitTellingTheFirstLook(handoff, looked, [&] {
      askedAfterTrue += answeredTrue ? 1 : 0;
      answeredTrue = flag.load();
      return answeredTrue;
    }));
  }
  bringer.join();
  EXPECT_EQ(askedAfterTrue, 0);
}

TEST(FineTimerSlack, TheCallingThreadsTimedWaitsEndAtTheirDeadline) {
  std::thread([] {
    useFineTimerSlack();
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  }).join();
}

}  // namespace
}  // namespace jeq::host
