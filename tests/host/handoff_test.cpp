#include "worker/handoff.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "qel/platform/idle_policy.h"
#include "qel/platform/schedule.h"

namespace jeq::host {
namespace {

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
