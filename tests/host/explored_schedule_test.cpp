#include "worker/explored_schedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "recording_sink.h"

namespace jeq::host {
namespace {

using Plan = ExploredSchedule::RequestPlan;

constexpr std::chrono::milliseconds kDelay{8};

// The decisions of a schedule for a run of `requests` requests, one
// transition each, as words, so that two schedules can be compared.
std::vector<std::string> decisions(ExploredSchedule& schedule, int requests) {
  std::vector<std::string> taken;
  for (int place = 1; place <= requests; ++place) {
    const Plan plan = schedule.planRequest("start #" + std::to_string(place));
    taken.push_back(std::to_string(static_cast<int>(plan.report)) + "/" +
                    std::to_string(plan.delay.count()) + "/" + std::to_string(plan.heldFor));
    if (plan.report == ExploredSchedule::Report::held) {
      schedule.held(place, plan.heldFor);
    }
    for (const int due : schedule.dueAfterTransition()) {
      taken.push_back("report " + std::to_string(due));
    }
    taken.emplace_back(schedule.deliverUnsettled(3) ? "unsettled" : "settled");
  }
  for (const int due : schedule.dueAtSettledPoint(true)) {
    taken.push_back("report " + std::to_string(due));
  }
  return taken;
}

TEST(ExploredSchedule, TheSameSeedAndNumberTakeTheSameDecisionsAndOthersDiffer) {
  Timeline timeline;
  ExploredSchedule first(0x5a3c, 137, kDelay, timeline);
  ExploredSchedule again(0x5a3c, 137, kDelay, timeline);
  ExploredSchedule next(0x5a3c, 138, kDelay, timeline);
  ExploredSchedule otherSeed(0x5a3d, 137, kDelay, timeline);
  const std::vector<std::string> taken = decisions(first, 40);
  EXPECT_EQ(decisions(again, 40), taken);
  EXPECT_NE(decisions(next, 40), taken);
  EXPECT_NE(decisions(otherSeed, 40), taken);
}

// Every way a request can be reported comes up, with every delay and hold.
TEST(ExploredSchedule, DrawsEveryWayOfReportingAndEveryHold) {
  Timeline timeline;
  ExploredSchedule schedule(1, 0, kDelay, timeline);
  std::vector<bool> ways(3);
  std::vector<bool> delays(3);
  std::vector<bool> holds(5);
  for (int i = 0; i < 400; ++i) {
    const Plan plan = schedule.planRequest("stop #1");
    ways.at(static_cast<std::size_t>(plan.report)) = true;
    if (plan.report == ExploredSchedule::Report::delayed) {
      delays.at(static_cast<std::size_t>(plan.delay.count() * 2 / kDelay.count())) = true;
    }
    if (plan.report == ExploredSchedule::Report::held) {
      holds.at(plan.heldFor == ExploredSchedule::kUntilReleased ? 4
               : plan.heldFor == ExploredSchedule::kUntilSettled
                   ? 3
                   : static_cast<std::size_t>(plan.heldFor)) = true;
    }
  }
  EXPECT_EQ(ways, std::vector<bool>(3, true));
  EXPECT_EQ(delays, std::vector<bool>(3, true));
  EXPECT_EQ(holds, std::vector<bool>(5, true));
}

// Held requests come due after their transitions, those kept until the
// release only at the release; a settled point takes every other one.
TEST(ExploredSchedule, HeldRequestsComeDueAsTheirHoldSays) {
  Timeline timeline;
  ExploredSchedule schedule(7, 0, kDelay, timeline);
  schedule.held(1, 0);
  schedule.held(2, 1);
  schedule.held(3, ExploredSchedule::kUntilReleased);
  schedule.held(4, 2);
  schedule.held(5, ExploredSchedule::kUntilSettled);
  EXPECT_EQ(schedule.dueAfterTransition(), std::vector<int>{1});
  EXPECT_EQ(schedule.dueAfterTransition(), std::vector<int>{2});
  EXPECT_EQ(schedule.dueAfterTransition(), std::vector<int>{4});
  EXPECT_TRUE(schedule.dueAfterTransition().empty());
  EXPECT_EQ(schedule.dueAtSettledPoint(false), std::vector<int>{5});
  EXPECT_TRUE(schedule.dueAtSettledPoint(false).empty());
  EXPECT_EQ(schedule.dueAtSettledPoint(true), std::vector<int>{3});
}

// Several held requests due at once come in a drawn order: over schedules,
// each of them comes first at least once.
TEST(ExploredSchedule, HeldRequestsDueTogetherComeInADrawnOrder) {
  Timeline timeline;
  std::vector<bool> cameFirst(3);
  for (std::uint64_t number = 0; number < 60; ++number) {
    ExploredSchedule schedule(9, number, kDelay, timeline);
    for (int place = 1; place <= 3; ++place) {
      schedule.held(place, 0);
    }
    const std::vector<int> order = schedule.dueAfterTransition();
    ASSERT_EQ(order.size(), 3U);
    cameFirst.at(static_cast<std::size_t>(order.front() - 1)) = true;
  }
  EXPECT_EQ(cameFirst, std::vector<bool>(3, true));
}

// Until the scenario's last expectation, a held request is held only until
// the end of its own transition.
TEST(ExploredSchedule, KeptSettledHoldsOnlyUntilTheTransitionsEnd) {
  Timeline timeline;
  ExploredSchedule schedule(3, 5, kDelay, timeline);
  schedule.keepTransitionsSettled(true);
  int held = 0;
  for (int i = 0; i < 200; ++i) {
    const Plan plan = schedule.planRequest("start #1");
    if (plan.report == ExploredSchedule::Report::held) {
      ++held;
      EXPECT_EQ(plan.heldFor, 0);
    }
  }
  EXPECT_GT(held, 0);
}

// Each decision is a point on the timeline naming the schedule, what was
// decided and the choice.
TEST(ExploredSchedule, EachDecisionIsAPointOnTheTimeline) {
  testing::RecordingSink sink;
  Timeline timeline;
  timeline.attach(&sink);
  ExploredSchedule schedule(0x5a3c, 137, kDelay, timeline);
  schedule.planRequest("start #1");
  schedule.deliverUnsettled(3);
  timeline.attach(nullptr);
  const std::vector<std::string> events = sink.texts(EventKind::timeline);
  ASSERT_GE(events.size(), 2U);
  const nlohmann::json first = nlohmann::json::parse(events.front());
  EXPECT_EQ(first["ph"], "i");
  EXPECT_EQ(first["args"]["schedule"], 137);
  EXPECT_EQ(first["args"]["decision"], "start #1");
  EXPECT_EQ(first["name"].get<std::string>().rfind("start #1: ", 0), 0U) << first["name"];
  const nlohmann::json last = nlohmann::json::parse(events.back());
  EXPECT_EQ(last["args"]["decision"], "state 3");
}

}  // namespace
}  // namespace jeq::host
