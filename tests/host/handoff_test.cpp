#include "worker/handoff.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "qel/platform/idle_policy.h"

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
    handoff_.waitUntil(Handoff::Clock::now(), [] { return false; });
  }
  ~HandoffTest() override { qel::platform::setIdlePolicySettings(saved_); }

  // Starts a waiter for `ready` until no deadline; answers its future.
  std::future<bool> waiter(std::function<bool()> ready) {
    return std::async(std::launch::async, [this, ready = std::move(ready)] {
      return handoff_.waitUntil(Handoff::Clock::time_point::max(), ready);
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
  EXPECT_TRUE(handoff_.waitUntil(Handoff::Clock::time_point::max(), [] { return true; }));
}

TEST_P(HandoffTest, AWaitThatNothingEndsAnswersFalseAtItsDeadline) {
  EXPECT_FALSE(handoff_.waitUntil(Handoff::Clock::now() + milliseconds(1), [] { return false; }));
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

TEST(FineTimerSlack, TheCallingThreadsTimedWaitsEndAtTheirDeadline) {
  std::thread([] {
    useFineTimerSlack();
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  }).join();
}

}  // namespace
}  // namespace jeq::host
