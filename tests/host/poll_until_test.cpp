#include "worker/poll_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace jeq::host {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

const auto kFarAway = Clock::now() + std::chrono::hours(1);

// A condition that holds from its `from`th look on, counting every look.
struct Looks {
  int from;
  int asked = 0;
  bool operator()() { return ++asked >= from; }
};

// The pauses a poll would have slept, without sleeping.
struct Pauses {
  std::vector<microseconds> taken;
  void operator()(Clock::duration d) {
    taken.push_back(std::chrono::duration_cast<microseconds>(d));
  }
};

// A condition that comes true soon is seen while the poll yields, for its
// first 20 µs; after that the pauses start at 10 µs and double up to a
// millisecond, so a long wait settles at a look a millisecond.
TEST(PollUntil, YieldsFor20MicrosecondsThenPausesFromTenDoublingToAMillisecond) {
  Pauses pauses;
  Clock::time_point firstPause;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(pollUntil(
      kFarAway, [&pauses] { return pauses.taken.size() == 10; },
      [&](Clock::duration d) {
        if (pauses.taken.empty()) {
          firstPause = Clock::now();
        }
        pauses(d);
      }));
  EXPECT_GE(firstPause - start, microseconds(20)) << "paused before it had yielded for 20 µs";
  const std::vector<microseconds> expected{
      microseconds(10),   microseconds(20),  microseconds(40),  microseconds(80),
      microseconds(160),  microseconds(320), microseconds(640), microseconds(1000),
      microseconds(1000), microseconds(1000)};
  EXPECT_EQ(pauses.taken, expected);
}

TEST(PollUntil, AConditionThatHoldsIsAskedOnceAndNothingSleeps) {
  Looks looks{1};
  Pauses pauses;
  EXPECT_TRUE(pollUntil(kFarAway, std::ref(looks), std::ref(pauses)));
  EXPECT_EQ(looks.asked, 1);
  EXPECT_TRUE(pauses.taken.empty());
}

TEST(PollUntil, APassedDeadlineStillAsksOnce) {
  Looks never{1 << 30};
  Pauses pauses;
  EXPECT_FALSE(pollUntil(Clock::now() - microseconds(1), std::ref(never), std::ref(pauses)));
  EXPECT_EQ(never.asked, 1);
  EXPECT_TRUE(pauses.taken.empty());
}

// With real sleeps: the poll gives up at its deadline, not before it, and no
// pause reaches past it (each is measured from the look just before it,
// which the poll's own reading of the clock follows).
TEST(PollUntil, GivesUpAtItsDeadlineAndNoPauseReachesPastIt) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(30);
  Clock::time_point lastLook;
  int pausesPastTheDeadline = 0;
  int pauses = 0;
  EXPECT_FALSE(pollUntil(
      deadline,
      [&lastLook] {
        lastLook = Clock::now();
        return false;
      },
      [&](Clock::duration d) {
        ++pauses;
        pausesPastTheDeadline += lastLook + d > deadline ? 1 : 0;
        std::this_thread::sleep_for(d);
      }));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(pausesPastTheDeadline, 0);
}

}  // namespace
}  // namespace jeq::host
