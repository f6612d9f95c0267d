/*
 * Drives EngineActionServers through the server handles that HostEngineInformation gives out, and
 * checks when, on which thread and how often a start or stop request is answered through
 * serverDone. The fixtures build the servers over a journal that writes to a recording sink, so a
 * test can compare the calls its notifications saw with the journal's counts and texts. The
 * notifications' fields are plain, so where the reporting thread makes the call, a test first
 * waits on the promise, waitUntilReported or reportHeld. Later fixtures replace the clock, serve
 * two names, or hold requests and report them by place.
 */
#include "worker/action_server.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/thread_role.h"
#include "common/timeline.h"
#include "recording_sink.h"
#include "worker/journal.h"

namespace jeq::host {
namespace {

using std::chrono::milliseconds;

// Limit for waits that are expected to succeed: they return as soon as their condition holds, so
// the ten seconds are spent only when a test fails. One test also uses it as a report delay that a
// 1 ms wait cannot reach.
constexpr milliseconds kBound{10000};

// Records how serverDone was called: on which thread, and whether someone
// other than the test still held the notification during the call.
struct RecordingNotification : qel::iface::eii::IServerDoneNotification,
                               std::enable_shared_from_this<RecordingNotification> {
  // Serves one request per object: a promise can be set only once, so a second call would throw
  // from set_value after counting itself.
  void serverDone() override {
    ++calls;
    role = currentThreadRole();
    // The slack belongs to the calling thread, so it has to be read in here; asked from the test
    // body, it would describe the test's thread.
    timerSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // weak_from_this() counts the owners without becoming one, so the number is exactly the
    // references others hold. It needs the object to be owned by a shared_ptr; otherwise the count
    // is 0.
    heldDuringCall = weak_from_this().use_count();
    // Throws after the recording but before the promise is set, so the future of a throwing
    // notification never becomes ready and a test has to wait on something else.
    if (throwInServerDone) {
      throw std::runtime_error("callback failed");
    }
    // Comes last, so that a test which has waited on the future sees all the fields above already
    // written.
    reported.set_value();
  }

  int calls = 0;
  // Starts as a role that no test expects, so a callback that never ran cannot pass a role check.
  ThreadRole role = ThreadRole::lifecycle;
  long heldDuringCall = 0;
  // The timer slack of the thread that called serverDone, in ns.
  int timerSlack = -1;
  bool throwInServerDone = false;
  std::promise<void> reported;
};

class ActionServerTest : public ::testing::Test {
 protected:
  // The engine's servers, kept in servers_, and its one server of the
  // default name.
  std::shared_ptr<qel::iface::eii::IActionServer> makeServer(ActionServerOptions options) {
    // A second call would replace the servers of the first; tests reach waits, held requests and
    // shutdown through servers_, not through the returned handle.
    servers_ = std::make_shared<EngineActionServers>(std::move(options), journal_);
    return HostEngineInformation(servers_).getActionServer(kDefaultActionServer);
  }

  // Makes separate objects, not copies of one pointer, so that each call count and each one-shot
  // promise belongs to a single request.
  static std::vector<std::shared_ptr<RecordingNotification>> notifications(int count) {
    std::vector<std::shared_ptr<RecordingNotification>> n;
    n.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      n.push_back(std::make_shared<RecordingNotification>());
    }
    return n;
  }

  // The order of these members matters: journal_ is built from sink_ and timeline_, and servers_
  // comes last so that the fixture lets go of it before the journal it reports to is destroyed.
  testing::RecordingSink sink_;
  Timeline timeline_;
  Journal journal_{sink_, timeline_, 1};
  std::shared_ptr<EngineActionServers> servers_;
};

TEST_F(ActionServerTest, ReportsOnItsThreadAndReleasesTheNotificationAfterServerDone) {
  auto server = makeServer({});
  auto notification = std::make_shared<RecordingNotification>();
  std::weak_ptr<RecordingNotification> watch = notification;
  // Taken before the test drops its pointer; the future's shared state outlives the notification
  // that holds the promise.
  std::future<void> reported = notification->reported.get_future();
  server->start(notification);
  // From here on only the server can keep the notification alive until serverDone has run.
  notification.reset();
  ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  // The future alone is not enough: it becomes ready inside serverDone, when the server still
  // holds its reference. This wait covers the time until the server is done with the request, so
  // that the check of watch does not race with the release.
  ASSERT_TRUE(servers_->waitUntilReported(kBound));
  EXPECT_TRUE(watch.expired()) << "the server kept the notification after reporting it";
  servers_->shutdown();
  EXPECT_TRUE(servers_->heldNotifications().empty());
  EXPECT_EQ(journal_.counts().starts, 1);
  EXPECT_EQ(journal_.counts().reports, 1);
}

TEST_F(ActionServerTest, ReportsOnTheReportingThreadWhileHoldingItsOwnReference) {
  auto server = makeServer({});
  auto notification = std::make_shared<RecordingNotification>();
  std::future<void> reported = notification->reported.get_future();
  server->start(notification);
  ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(servers_->waitUntilReported(kBound));
  EXPECT_EQ(notification->calls, 1);
  EXPECT_EQ(notification->role, ThreadRole::reporting);
  // The test's reference plus the server's.
  EXPECT_EQ(notification->heldDuringCall, 2);
  // Timer slack is how many ns the kernel may delay a timed wake-up to group it with others, so 1
  // means practically no delay.
  EXPECT_EQ(notification->timerSlack, 1) << "the reporting thread's timed waits may end late";
}

TEST_F(ActionServerTest, ReportInlineReportsBeforeStartReturns) {
  ActionServerOptions options;
  options.reportInline = true;
  auto server = makeServer(options);
  auto notification = std::make_shared<RecordingNotification>();
  // Marks the test's own thread, so that a call made inside start can be told from one made on the
  // reporting thread.
  setThreadRole(ThreadRole::transitionServer);
  server->start(notification);
  // Puts the role back, because later tests on this thread expect journal texts that end in
  // [other].
  setThreadRole(ThreadRole::other);
  EXPECT_EQ(notification->calls, 1);
  EXPECT_EQ(notification->role, ThreadRole::transitionServer);
  EXPECT_EQ(notification->heldDuringCall, 2);
  EXPECT_EQ(journal_.counts().reports, 1);
}

TEST_F(ActionServerTest, FailStartThrowsFromTheNthStartOnly) {
  ActionServerOptions options;
  options.reportInline = true;
  // Counts starts only. Here n[0] is start #1, the stop does not count, n[2] is start #2 and is
  // refused, and n[3] is start #3 and passes. That gives 1 + 1 + 0 + 1 = 3 calls.
  options.failStart = 2;
  auto server = makeServer(options);
  const auto n = notifications(4);
  server->start(n[0]);
  server->stop(n[1]);
  EXPECT_THROW(server->start(n[2]), std::runtime_error);
  server->start(n[3]);
  EXPECT_EQ(n[0]->calls + n[1]->calls + n[2]->calls + n[3]->calls, 3);
  EXPECT_EQ(n[2]->calls, 0);
  // The refused start is counted as well: the journal counts requests made, not requests accepted.
  EXPECT_EQ(journal_.counts().starts, 3);
}

TEST_F(ActionServerTest, NeverReportKeepsTheNthRequestHeld) {
  ActionServerOptions options;
  options.reportDelay = milliseconds(0);
  // Unlike failStart, this counts starts and stops together: the start is request 1 and the stop
  // request 2, although its own label is "stop #1".
  options.neverReport = 2;
  auto server = makeServer(options);
  auto first = std::make_shared<RecordingNotification>();
  auto second = std::make_shared<RecordingNotification>();
  std::weak_ptr<RecordingNotification> watch = second;
  server->start(first);
  // Moves the test's only reference away, so that a watch that has not expired shows the server
  // still holds the notification.
  server->stop(std::move(second));
  // Succeeds although the stop is never answered: a withheld request is not one that this wait
  // waits for.
  ASSERT_TRUE(servers_->waitUntilReported(kBound));
  servers_->shutdown();
  EXPECT_EQ(first->calls, 1);
  EXPECT_FALSE(watch.expired()) << "the withheld notification was released";
  EXPECT_EQ(watch.lock()->calls, 0);
  EXPECT_EQ(servers_->heldNotifications(), std::vector<std::string>{"stop #1 (never reported)"});
}

TEST_F(ActionServerTest, StartsAndStopsAreNumberedEachOnTheirOwn) {
  ActionServerOptions options;
  options.reportInline = true;
  // The start between the two stops does not move the count, so n[3] is stop #2 even though it is
  // the fourth request.
  options.failStop = 2;
  auto server = makeServer(options);
  const auto n = notifications(4);
  server->start(n[0]);
  server->stop(n[1]);
  server->start(n[2]);
  try {
    server->stop(n[3]);
    FAIL() << "the second stop did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "JeqConfigureAction refused stop #2 (rehearsed with --fail-stop 2)");
  }
  // Seven texts for four requests: the refused stop has its request line but no "reported" line.
  EXPECT_EQ(
      sink_.texts(EventKind::out),
      (std::vector<std::string>{
          "between transitions: start #1 [other]", "between transitions: start #1 reported [other]",
          "between transitions: stop #1 [other]", "between transitions: stop #1 reported [other]",
          "between transitions: start #2 [other]", "between transitions: start #2 reported [other]",
          "between transitions: stop #2 [other]"}));
}

TEST_F(ActionServerTest, AnOverdueRequestIsBlamedOnceOnTheStateThatMadeIt) {
  ActionServerOptions options;
  options.reportDelay = kBound;
  auto server = makeServer(options);
  auto notification = std::make_shared<RecordingNotification>();
  journal_.beginTransition(3);
  server->start(notification);
  // The report is due only after ten seconds, so this wait has to give up and leave the request
  // overdue.
  EXPECT_FALSE(servers_->waitUntilReported(milliseconds(1)));
  journal_.endTransition();
  journal_.beginTransition(4);
  server->stop(std::make_shared<RecordingNotification>());
  // Both requests are listed with the state they were made in, so start #1 is still put down to
  // state 3 although the transition to state 4 is running by now.
  EXPECT_EQ(servers_->overdueRequests(),
            (std::vector<std::string>{"start #1 (requested in state 3)",
                                      "stop #1 (requested in state 4)"}));
  // Asking is not a plain read: a request that has been listed once is left out of the next
  // answer.
  EXPECT_TRUE(servers_->overdueRequests().empty()) << "a request was blamed twice";
  journal_.endTransition();
  servers_->shutdown();
}

TEST_F(ActionServerTest, ServerDoneThatThrowsIsAFailureAndTheServerGoesOn) {
  auto server = makeServer({});
  auto failing = std::make_shared<RecordingNotification>();
  failing->throwInServerDone = true;
  auto next = std::make_shared<RecordingNotification>();
  std::future<void> reported = next->reported.get_future();
  server->start(failing);
  server->start(next);
  // Waits on the second notification, since the first one throws before it sets its promise. That
  // this one is reported at all shows the reporting thread survived the exception.
  ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(servers_->waitUntilReported(kBound));
  EXPECT_EQ(journal_.counts().failures, 1);
  EXPECT_EQ(sink_.texts(EventKind::failure),
            std::vector<std::string>{"serverDone of start #1 threw: callback failed"});
}

// A clock held by the test: it reads what advance() last set, and the
// reporting thread's sleepUntil counts its calls and waits for advance().
class HeldClock final : public ReportClock {
 public:
  Clock::time_point now() override { return held_.load(); }

  // Has to be called with `lock` held. It takes mutex_ while holding the caller's mutex, which
  // fixes the lock order that advance() must respect.
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  Clock::time_point due) override {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      ++sleeps_;
      due_ = due;
      sleeper_ = {lock.mutex(), &changed};
    }
    // Wakes a test in awaitSleep() while the caller's mutex is still held, so the test may go on
    // before the wait below has begun.
    slept_.notify_all();
    // Waits without a time limit, so real time never ends the sleep. The wait gives up the
    // caller's mutex in one step with falling asleep, so advance(), which needs that mutex, cannot
    // notify too early and be missed.
    changed.wait(lock);
  }

  // Waits until the reporting thread sleeps for the `n`th time, for at most
  // `bound`; answers the time it sleeps until.
  std::optional<Clock::time_point> awaitSleep(int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares with >= so that a sleep which began before this call counts too. The time returned
    // is that of the latest sleep, which may be later than the `n`th.
    if (!slept_.wait_for(lock, bound, [&] { return sleeps_ >= n; })) {
      return std::nullopt;
    }
    return due_;
  }

  // Moves the clock to `to` and wakes the reporting thread if it sleeps.
  void advance(Clock::time_point to) {
    // Copied out under mutex_, which is released before the sleeper's mutex is taken. Holding both
    // here would reverse the order used in sleepUntil and could deadlock.
    std::pair<std::mutex*, std::condition_variable*> sleeper;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      sleeper = sleeper_;
    }
    // Nothing has slept yet, so there is no one to wake and the new time is simply there for the
    // next now().
    if (sleeper.first == nullptr) {
      held_.store(to);
      return;
    }
    {
      // Changing the time under the sleeper's own mutex closes a gap: the thread either reads the
      // new time before it decides to sleep, or is already waiting when the notify below comes.
      const std::lock_guard<std::mutex> lock(*sleeper.first);
      held_.store(to);
    }
    sleeper.second->notify_all();
  }

  int sleeps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  // Atomic because now() reads it without taking mutex_. The starting value does not matter, since
  // tests only add to what now() answers.
  std::atomic<Clock::time_point> held_{Clock::time_point(std::chrono::hours(1))};
  std::mutex mutex_;
  std::condition_variable slept_;
  // Guarded by mutex_.
  int sleeps_ = 0;
  Clock::time_point due_;
  // Point into the servers that called sleepUntil, so advance() may be used only while those
  // servers exist. Both are null until the first sleep.
  std::pair<std::mutex*, std::condition_variable*> sleeper_{nullptr, nullptr};
};

// The reporting thread on a held clock: a report that is due is made
// without a timed wait, one that is not is made once the clock reaches it.
class ReportingClock : public ActionServerTest {
 protected:
  // Hides the base's makeServer, so that tests of this fixture cannot get a server that runs on
  // real time by mistake.
  std::shared_ptr<qel::iface::eii::IActionServer> makeServer(milliseconds delay) {
    ActionServerOptions options;
    options.reportDelay = delay;
    servers_ = std::make_shared<EngineActionServers>(options, journal_,
                                                     qel::platform::ParticipantTicket{}, clock_);
    return HostEngineInformation(servers_).getActionServer(kDefaultActionServer);
  }

  // Must come before destruction: clock_ belongs to this class and is destroyed before the base's
  // servers_, so the reporting thread has to be finished with the clock by then.
  void TearDown() override { servers_->shutdown(); }

  HeldClock clock_;
};

TEST_F(ReportingClock, ADueReportIsMadeWithoutATimedWait) {
  // With no delay the due time equals the held time, and the clock never moves, so a report has to
  // count as due at exactly its time, not only after it.
  auto server = makeServer(milliseconds(0));
  const auto n = notifications(3);
  for (const auto& notification : n) {
    std::future<void> reported = notification->reported.get_future();
    server->start(notification);
    // Waits for each report before the next request, so each one meets a reporting thread with
    // nothing else to report.
    ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  }
  ASSERT_TRUE(servers_->waitUntilReported(kBound));
  EXPECT_EQ(clock_.sleeps(), 0) << "the reporting thread slept for a report that was due";
}

TEST_F(ReportingClock, AReportNotYetDueIsMadeOnceItsTimeComes) {
  auto server = makeServer(milliseconds(5));
  auto notification = std::make_shared<RecordingNotification>();
  std::future<void> reported = notification->reported.get_future();
  const auto requested = clock_.now();
  server->start(notification);
  const auto due = clock_.awaitSleep(1, kBound);
  ASSERT_TRUE(due.has_value()) << "the reporting thread never waited for the report's time";
  EXPECT_EQ(*due, requested + milliseconds(5));
  // One millisecond short: the thread wakes, finds the report still early and sleeps again. That
  // second sleep is what shows it looked at the time and did not report.
  clock_.advance(requested + milliseconds(4));
  ASSERT_TRUE(clock_.awaitSleep(2, kBound).has_value()) << "it reported before its time";
  EXPECT_EQ(notification->calls, 0);
  // Exactly the due time, which has to be enough.
  clock_.advance(requested + milliseconds(5));
  ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(notification->calls, 1);
}

// What getActionServer(name) throws, or "(served)".
std::string refusalOf(HostEngineInformation& engine, const std::string& name) {
  try {
    engine.getActionServer(name);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(served)";
}

TEST(HostEngineInformation, ServesOnlyTheConfigureActionByDefault) {
  testing::RecordingSink sink;
  Timeline timeline;
  Journal journal(sink, timeline, 1);
  HostEngineInformation engine(
      std::make_shared<EngineActionServers>(ActionServerOptions{}, journal));
  EXPECT_NE(engine.getActionServer("JeqConfigureAction"), nullptr);
  // Asking twice must give the same server, not a new one each time.
  EXPECT_EQ(engine.getActionServer("JeqConfigureAction"),
            engine.getActionServer("JeqConfigureAction"));
  EXPECT_EQ(refusalOf(engine, "JeqOtherAction"),
            "the engine has no action server named \"JeqOtherAction\"; it serves "
            "\"JeqConfigureAction\"; pass --action-server JeqOtherAction to serve it");
}

// Two names: each has a server of its own, requests are numbered across
// both, the line and the timeline name the server, the counts are kept by
// server, and an unknown name's error lists both.
class NamedServers : public ActionServerTest {
 protected:
  // Tests build the servers themselves, so they can still change options_ first. Reporting inline
  // keeps the order of the recorded texts fixed.
  NamedServers() {
    options_.reportInline = true;
    options_.names = {"JeqWarmupAction", "JeqConfigureAction"};
  }
  ActionServerOptions options_;
};

TEST_F(NamedServers, EachNameIsServedAndTheRequestsAreNumberedAcrossThem) {
  servers_ = std::make_shared<EngineActionServers>(options_, journal_);
  HostEngineInformation engine(servers_);
  auto warmup = engine.getActionServer("JeqWarmupAction");
  auto configure = engine.getActionServer("JeqConfigureAction");
  ASSERT_NE(warmup, configure);
  const auto n = notifications(3);
  warmup->start(n[0]);
  configure->start(n[1]);
  // Starts and stops are still counted apart: this third request is stop #1, while the start on
  // the other server before it was #2.
  warmup->stop(n[2]);
  EXPECT_EQ(n[0]->calls + n[1]->calls + n[2]->calls, 3);
  EXPECT_EQ(
      sink_.texts(EventKind::out),
      (std::vector<std::string>{"between transitions: JeqWarmupAction start #1 [other]",
                                "between transitions: JeqWarmupAction start #1 reported [other]",
                                "between transitions: JeqConfigureAction start #2 [other]",
                                "between transitions: JeqConfigureAction start #2 reported [other]",
                                "between transitions: JeqWarmupAction stop #1 [other]",
                                "between transitions: JeqWarmupAction stop #1 reported [other]"}));
  // Each request leaves two entries here, one when it is made and one when it is reported, both
  // under the name of its server.
  EXPECT_EQ(sink_.texts(EventKind::served),
            (std::vector<std::string>{"starts JeqWarmupAction", "reports JeqWarmupAction",
                                      "starts JeqConfigureAction", "reports JeqConfigureAction",
                                      "stops JeqWarmupAction", "reports JeqWarmupAction"}));
  EXPECT_EQ(refusalOf(engine, "JeqOtherAction"),
            "the engine has no action server named \"JeqOtherAction\"; it serves "
            "\"JeqWarmupAction\", \"JeqConfigureAction\"; pass --action-server JeqOtherAction "
            "to serve it");
}

TEST_F(NamedServers, AFaultCountsTheRequestsOfAllServersAndNamesItsServer) {
  // The second start overall is refused, although it is the first one JeqWarmupAction gets; the
  // message names the server that was asked.
  options_.failStart = 2;
  servers_ = std::make_shared<EngineActionServers>(options_, journal_);
  HostEngineInformation engine(servers_);
  const auto n = notifications(2);
  engine.getActionServer("JeqConfigureAction")->start(n[0]);
  try {
    engine.getActionServer("JeqWarmupAction")->start(n[1]);
    FAIL() << "the second start did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "JeqWarmupAction refused start #2 (rehearsed with --fail-start 2)");
  }
  EXPECT_EQ(n[1]->calls, 0);
}

TEST_F(NamedServers, TheTimelineNamesTheServerOfEachRequestAndReport) {
  testing::RecordingSink events;
  timeline_.attach(&events);
  servers_ = std::make_shared<EngineActionServers>(options_, journal_);
  // The temporary vector lives to the end of this statement, which is enough because the report is
  // made inside start.
  HostEngineInformation(servers_).getActionServer("JeqWarmupAction")->start(notifications(1)[0]);
  // Detached because the timeline belongs to the fixture and outlives the local sink.
  timeline_.attach(nullptr);
  std::vector<std::string> named;
  for (const std::string& text : events.texts(EventKind::timeline)) {
    const nlohmann::json event = nlohmann::json::parse(text);
    // at() throws on a missing key, so an event without a server name fails the test.
    named.push_back(event.at("name").get<std::string>() + " / " +
                    event.at("args").at("server").get<std::string>());
  }
  EXPECT_EQ(named,
            (std::vector<std::string>{"JeqWarmupAction start #1 / JeqWarmupAction",
                                      "serverDone JeqWarmupAction start #1 / JeqWarmupAction"}));
}

// Holding: requests kept unreported and reported one by one, by place.
class HeldRequests : public ActionServerTest {
 protected:
  using HeldReport = EngineActionServers::HeldReport;
};

TEST_F(HeldRequests, AreReportedByPlaceOnTheReportingThreadAndHoldWinsOverReportInline) {
  ActionServerOptions options;
  options.reportInline = true;
  auto server = makeServer(options);
  const auto n = notifications(4);
  servers_->setHolding(true);
  server->start(n[0]);
  server->stop(n[1]);
  server->start(n[2]);
  EXPECT_EQ(n[0]->calls + n[1]->calls + n[2]->calls, 0);
  // A place is the position among all requests: start #1 is 1, stop #1 is 2 and start #2 is 3.
  EXPECT_EQ(servers_->heldPlaces(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(servers_->isHeld("stop #1"));
  EXPECT_TRUE(servers_->awaitsReport("start #2"));

  ASSERT_EQ(servers_->reportHeld(3, kBound), HeldReport::reported);
  EXPECT_EQ(n[2]->calls, 1) << "reportHeld returned before serverDone had";
  EXPECT_EQ(n[2]->role, ThreadRole::reporting);
  EXPECT_EQ(n[0]->calls + n[1]->calls, 0);
  EXPECT_FALSE(servers_->awaitsReport("start #2"));
  // A place that was already reported and one that was never given out get the same answer.
  EXPECT_EQ(servers_->reportHeld(3, kBound), HeldReport::notHeld);
  EXPECT_EQ(servers_->reportHeld(9, kBound), HeldReport::notHeld);

  // Ends holding for new requests only; places 1 and 2 stay held until reportAllHeld.
  servers_->setHolding(false);
  server->start(n[3]);
  EXPECT_EQ(n[3]->calls, 1) << "after release, reportInline reports inside start again";
  ASSERT_TRUE(servers_->reportAllHeld(kBound));
  EXPECT_EQ(n[0]->calls + n[1]->calls, 2);
  EXPECT_TRUE(servers_->heldPlaces().empty());
  EXPECT_EQ(servers_->requestsMade(), 4);
}

// Once reportHeld(1) has returned, the reporting thread has let go of the
// lock only to wait for the due time of the queued start #2: the report of
// request 3 must end that wait.
TEST_F(HeldRequests, AChosenReportGoesAheadOfOneQueuedForLater) {
  ActionServerOptions options;
  // Ten minutes, far beyond kBound, so start #2 cannot become due while the test runs.
  options.reportDelay = milliseconds(600000);
  auto server = makeServer(options);
  const auto n = notifications(3);
  servers_->setHolding(true);
  server->start(n[0]);
  servers_->setHolding(false);
  server->start(n[1]);
  ASSERT_EQ(servers_->reportHeld(1, kBound), HeldReport::reported);
  servers_->setHolding(true);
  server->start(n[2]);
  ASSERT_EQ(servers_->reportHeld(3, kBound), HeldReport::reported);
  EXPECT_EQ(n[2]->calls, 1);
  EXPECT_TRUE(servers_->awaitsReport("start #2"));
  servers_->shutdown();
  // Shutting down drops a queued report instead of making it early.
  EXPECT_EQ(n[1]->calls, 0);
}

TEST_F(HeldRequests, RefusedAndKeptRequestsAreNeverHeld) {
  ActionServerOptions options;
  options.failStart = 1;
  options.neverReport = 2;
  auto server = makeServer(options);
  const auto n = notifications(3);
  servers_->setHolding(true);
  EXPECT_THROW(server->start(n[0]), std::runtime_error);
  server->start(n[1]);
  server->stop(n[2]);
  // A refused request still uses up a place: start #1 was 1, the kept start #2 is 2, and so the
  // stop is 3.
  EXPECT_EQ(servers_->heldPlaces(), std::vector<int>{3});
  EXPECT_EQ(servers_->reportHeld(2, kBound), HeldReport::notHeld);
  EXPECT_FALSE(servers_->isHeld("start #2"));
  // A kept request is not held, so it cannot be reported by place, yet it still counts as waiting
  // for its report.
  EXPECT_TRUE(servers_->awaitsReport("start #2"));
}

// A callback that blocks until the test lets it go.
struct BlockingNotification : qel::iface::eii::IServerDoneNotification {
  void serverDone() override { release.wait(); }
  std::shared_future<void> release;
};

TEST_F(HeldRequests, TheWaitForAChosenReportEndsAtItsBoundWhileServerDoneBlocks) {
  auto server = makeServer({});
  std::promise<void> release;
  auto blocking = std::make_shared<BlockingNotification>();
  blocking->release = release.get_future().share();
  servers_->setHolding(true);
  server->start(blocking);
  // Only the wait is given up. The report is already under way and is finished and counted once
  // the callback is let go.
  EXPECT_EQ(servers_->reportHeld(1, milliseconds(50)), HeldReport::timedOut);
  release.set_value();
  EXPECT_TRUE(servers_->waitUntilReported(kBound));
  EXPECT_EQ(journal_.counts().reports, 1);
}

}  // namespace
}  // namespace jeq::host
