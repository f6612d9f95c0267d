// Reports of one notification that overlap: the report that claims the
// notification runs its callback to the end; a report that finds it claimed,
// spent or disarmed is refused with std::bad_function_call and changes
// nothing; the creator's disarm after a failed request never cuts into a
// report that has begun.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jeq/test/client_fixture.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/report_once.h"
#include "jeq/test/spin_barrier.h"
#include "jeq/test/waits.h"

namespace jeq::test {
namespace {

// One round's reports, made by two threads that live for the whole test and
// start each round together on a barrier with the test's thread.
class TwoReporters {
 public:
  TwoReporters() {
    for (int i = 0; i < 2; ++i) {
      threads_[i] = std::thread([this, i] { run(i); });
    }
  }
  ~TwoReporters() {
    stopping_.store(true, std::memory_order_relaxed);
    start_.arriveAndWait();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  TwoReporters(const TwoReporters&) = delete;
  TwoReporters& operator=(const TwoReporters&) = delete;

  // Both threads report `notification` at once; answers how many returned
  // and how many were refused.
  std::pair<int, int> reportTogether(const std::shared_ptr<IServerDoneNotification>& notification) {
    current_ = notification;
    start_.arriveAndWait();
    finish_.arriveAndWait();
    current_.reset();
    int returned = 0;
    int refused = 0;
    for (const ReportOutcome outcome : outcomes_) {
      returned += outcome == ReportOutcome::ran ? 1 : 0;
      refused += outcome == ReportOutcome::refused ? 1 : 0;
    }
    return {returned, refused};
  }

 private:
  void run(int index) {
    for (;;) {
      start_.arriveAndWait();
      if (stopping_.load(std::memory_order_relaxed)) {
        return;
      }
      outcomes_[index] = reportOnce(*current_);
      finish_.arriveAndWait();
    }
  }

  SpinBarrier start_{3};
  SpinBarrier finish_{3};
  std::atomic<bool> stopping_{false};
  // Written by the test's thread between rounds; read by the reporters
  // within one. The barriers order the two.
  std::shared_ptr<IServerDoneNotification> current_;
  // Written by reporter i within a round; read by the test's thread after it.
  ReportOutcome outcomes_[2] = {ReportOutcome::otherError, ReportOutcome::otherError};
  std::thread threads_[2];
};

struct RaceCase {
  const char* name;
  // Whether a report that fails (its enqueue throws) comes before the race.
  bool failFirst;
};

void PrintTo(const RaceCase& raceCase, std::ostream* out) { *out << raceCase.name; }

class ConcurrentReports : public ClientFixture, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Makes the next enqueue throw, once.
  void failNextEnqueue() { failNext_.store(true, std::memory_order_relaxed); }

  void SetUp() override {
    ClientFixture::SetUp();
    makeClient();
    activeObject().onEnqueue = [this] {
      if (failNext_.exchange(false, std::memory_order_relaxed)) {
        throw std::runtime_error("queue full");
      }
    };
  }

 private:
  std::atomic<bool> failNext_{false};
};

TEST_P(ConcurrentReports, ExactlyOneReportRunsAndTheOtherIsRefused) {
  constexpr int kRounds = 4000;
  int completions = 0;
  TwoReporters reporters;

  for (int round = 0; round < kRounds; ++round) {
    client->performAction(3, [&completions] { ++completions; });
    std::shared_ptr<IServerDoneNotification> notification = server->takeStarts().at(0);
    if (GetParam().failFirst) {
      failNextEnqueue();
      ASSERT_THROW(notification->serverDone(), std::runtime_error) << "round " << round;
      ASSERT_TRUE(concrete(notification).callback) << "a failed report stays armed";
    }

    const auto [returned, refused] = reporters.reportTogether(notification);

    ASSERT_EQ(returned, 1) << "round " << round;
    ASSERT_EQ(refused, 1) << "round " << round;
    ASSERT_EQ(activeObject().enqueued(), static_cast<std::size_t>(round) + 1)
        << "one completion per notification, round " << round;
    ASSERT_FALSE(concrete(notification).callback) << "round " << round;
    const std::weak_ptr<IServerDoneNotification> seen = notification;
    notification.reset();
    ASSERT_TRUE(seen.expired()) << "the spent notification holds itself, round " << round;
  }

  activeObject().runAll();
  EXPECT_EQ(completions, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Reports, ConcurrentReports,
                         ::testing::Values(RaceCase{"FreshNotification", false},
                                           RaceCase{"AfterAFailedReport", true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name);
                         });

// Holds the first enqueue until the test lets it go, so that a report stays
// inside its callback while the test acts; later enqueues pass.
class HeldReport : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    makeClient();
    activeObject().onEnqueue = [this] {
      if (held_.exchange(true)) {
        return;
      }
      inside_.set_value();
      release_.get_future().wait();
    };
  }

  // Waits until the held report is inside enqueue.
  bool reportIsInside() { return ready(insideSeen_); }
  void releaseReport() { release_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> inside_;
  std::future<void> insideSeen_ = inside_.get_future();
  std::promise<void> release_;
};

TEST_F(HeldReport, ReportWhileAnotherRunsIsRefusedAndChangesNothing) {
  int calls = 0;
  client->performAction(3, [&calls] { ++calls; });
  const std::shared_ptr<IServerDoneNotification> notification = server->takeStarts().at(0);
  std::thread first([notification] { notification->serverDone(); });
  ASSERT_TRUE(reportIsInside());

  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
  EXPECT_EQ(activeObject().enqueued(), 0U) << "the refused report posted something";
  EXPECT_TRUE(concrete(notification).callback) << "the refused report cleared the running callback";

  releaseReport();
  first.join();
  EXPECT_EQ(activeObject().enqueued(), 1U);
  EXPECT_FALSE(concrete(notification).callback);
  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
  activeObject().runAll();
  EXPECT_EQ(calls, 1);
}

// Reports of two different notifications overlap: while the first is held
// inside its callback, the second runs whole and posts its own completion.
TEST_F(HeldReport, ReportOfAnotherNotificationRunsWhileOneIsHeld) {
  std::vector<int> ran;
  client->performAction(3, [&ran] { ran.push_back(1); });
  client->performAction(3, [&ran] { ran.push_back(2); });
  const auto notifications = server->takeStarts();
  ASSERT_EQ(notifications.size(), 2U);
  std::thread first([n = notifications[0]] { n->serverDone(); });
  ASSERT_TRUE(reportIsInside());

  notifications[1]->serverDone();
  EXPECT_EQ(activeObject().enqueued(), 1U) << "the second report did not post while the first ran";
  EXPECT_FALSE(concrete(notifications[1]).callback);
  EXPECT_TRUE(concrete(notifications[0]).callback) << "the held report was cut short";

  releaseReport();
  first.join();
  EXPECT_EQ(activeObject().enqueued(), 2U);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  activeObject().runAll();
  EXPECT_EQ(ran, (std::vector<int>{2, 1})) << "completions run in the order they were posted";
}

// start hands the notification to a reporting thread and throws while that
// report runs: the creator's disarm must leave the running report whole.
TEST_F(HeldReport, DisarmAfterAThrowingStartLeavesARunningReportWhole) {
  std::thread reporter;
  server->keepNotifications = false;
  std::shared_ptr<IServerDoneNotification> kept;
  server->startHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    kept = notification;
    reporter = std::thread([notification] { notification->serverDone(); });
    ASSERT_TRUE(reportIsInside());
    throw std::runtime_error("engine busy");
  };
  int calls = 0;

  EXPECT_THROW(client->performAction(3, [&calls] { ++calls; }), std::runtime_error);
  EXPECT_TRUE(concrete(kept).callback) << "the disarm cleared the running report's callback";

  releaseReport();
  reporter.join();
  EXPECT_FALSE(concrete(kept).callback);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  activeObject().runAll();
  EXPECT_EQ(calls, 1);
  const std::weak_ptr<IServerDoneNotification> seen = kept;
  kept.reset();
  EXPECT_TRUE(seen.expired()) << "the spent notification holds itself";
}

}  // namespace
}  // namespace jeq::test
