// The configure road: performAction, ServerDoneNotification, the
// configure-done callback and LoggingAction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "jeq/test/client_fixture.h"
#include "jeq/test/fake_action_server.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/queued_active_objects.h"
#include "jeq/test/reporter.h"
#include "jeq/test/trace_capture.h"
#include "jeq/test/waits.h"
#include "logging_action.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/trace.h"

namespace jeq::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Values;

// Where and when a completion ran.
struct CompletionSeen {
  std::thread::id thread;
  // Filled from the platform's own check, because a thread id alone only shows that two threads
  // differ.
  bool onActiveObjectThread = false;
};

// A completion that fulfils `promise` once, recording its thread.
boost::function<void()> completionInto(std::promise<CompletionSeen>& promise) {
  // The promise is captured by reference and must outlive the completion. Running the completion
  // twice would throw from set_value, so a doubled completion does not pass unnoticed.
  return [&promise] {
    promise.set_value({std::this_thread::get_id(), qel::platform::onActiveObjectThread()});
  };
}

using ConfigureRoad = ClientFixture;

// Every state code gives the same road: a report from another thread marks
// the client configured and runs `done` on the active object's thread.
class ConfigureRoadAnyState : public ClientFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ConfigureRoadAnyState, ReportFromAnotherThreadRunsDoneOnTheActiveObject) {
  // Has to come before makeClient, since a client asks for its active object while it is being
  // constructed.
  useThreadedActiveObjects();
  makeClient();
  std::promise<CompletionSeen> ran;
  // Tracing is turned up so that the empty record list at the end means something.
  qel::platform::setTraceLevel(3);
  const TraceCapture trace;

  client->performAction(GetParam(), completionInto(ran));

  auto notifications = server->takeStarts();
  ASSERT_EQ(notifications.size(), 1U);
  EXPECT_FALSE(ModulePeer::isConfigured(*client)) << "nothing changes before the report";
  std::thread reporter([notification = notifications.front()] { notification->serverDone(); });
  // Read before join, because a joined std::thread reports the id of no thread.
  const std::thread::id reporterId = reporter.get_id();
  reporter.join();
  // The flag is set within serverDone itself, so it is already visible here, whether or not the
  // completion has run yet.
  EXPECT_TRUE(ModulePeer::isConfigured(*client));

  auto seen = ran.get_future();
  // The wait has a limit, so a lost completion fails the test and does not hang it.
  ASSERT_TRUE(ready(seen));
  const CompletionSeen completion = seen.get();
  EXPECT_TRUE(completion.onActiveObjectThread);
  EXPECT_NE(completion.thread, reporterId);
  EXPECT_NE(completion.thread, std::this_thread::get_id());
  EXPECT_TRUE(trace.records().empty()) << "no trace line on this road";
}

INSTANTIATE_TEST_SUITE_P(States, ConfigureRoadAnyState, Values(3, 1, 7, 0, -5));

TEST_F(ConfigureRoad, ReportInsideStartEnqueuesBeforeStartReturnsWithoutRunningDone) {
  makeClient();
  int calls = 0;
  bool configuredAtEnqueue = false;
  bool armedAtEnqueue = false;
  std::shared_ptr<IServerDoneNotification> reported;
  // Runs in the middle of serverDone, at the moment the completion is queued. This is the one
  // place where the order of setting the flag, queueing and clearing the callback can be seen.
  activeObject().onEnqueue = [&] {
    configuredAtEnqueue = ModulePeer::isConfigured(*client);
    armedAtEnqueue = static_cast<bool>(concrete(reported).callback);
  };
  server->startHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    // Stored before the report, because the enqueue hook reads it during serverDone.
    reported = notification;
    notification->serverDone();
    // Still inside start: the completion has been queued, but nothing has run it.
    EXPECT_EQ(activeObject().enqueued(), 1U);
    EXPECT_EQ(calls, 0) << "done never runs inside serverDone";
  };

  client->performAction(3, [&calls] { ++calls; });

  EXPECT_TRUE(configuredAtEnqueue) << "the flag is set before the completion is enqueued";
  EXPECT_TRUE(armedAtEnqueue) << "the callback clears itself only after enqueueing";
  // By now the callback has been cleared, while the hook above saw it still set. Together the two
  // checks place the clearing after the enqueue.
  EXPECT_FALSE(concrete(reported).callback);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  EXPECT_EQ(calls, 0) << "done never runs inside performAction";
  // This active object runs nothing by itself. The queued work runs here, on the test's thread.
  activeObject().runAll();
  EXPECT_EQ(calls, 1);
}

TEST_F(ConfigureRoad, ReportInsideStartRunsDoneOnTheActiveObjectThread) {
  useThreadedActiveObjects();
  makeClient();
  // The report is made on the caller's own thread inside performAction, yet the completion must
  // still run on the active object's thread.
  server->startHook = [](const std::shared_ptr<IServerDoneNotification>& notification) {
    notification->serverDone();
  };
  std::promise<CompletionSeen> ran;

  client->performAction(3, completionInto(ran));

  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  auto seen = ran.get_future();
  ASSERT_TRUE(ready(seen));
  const CompletionSeen completion = seen.get();
  EXPECT_TRUE(completion.onActiveObjectThread);
  EXPECT_NE(completion.thread, std::this_thread::get_id());
}

TEST_F(ConfigureRoad, TwoOutstandingRequestsPostTheirOwnDoneInReportOrder) {
  makeClient();
  std::vector<std::string> ran;
  client->performAction(3, [&ran] { ran.emplace_back("first"); });
  client->performAction(3, [&ran] { ran.emplace_back("second"); });
  auto notifications = server->takeStarts();
  ASSERT_EQ(notifications.size(), 2U);
  // Each request has a notification of its own, which is what ties a report to the right
  // completion.
  EXPECT_NE(notifications[0], notifications[1]);

  // The later request is reported first, to show that the order of reports decides and not the
  // order of requests.
  notifications[1]->serverDone();
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  // Made while the first request is still outstanding and the client is already configured.
  // Neither condition may hold a new request back.
  client->performAction(3, [&ran] { ran.emplace_back("third"); });
  notifications[0]->serverDone();
  auto third = server->takeStarts();
  // takeStarts hands over what has arrived since the last take, so the first two requests are not
  // in this list.
  ASSERT_EQ(third.size(), 1U) << "a configured client still starts a new request";
  third.front()->serverDone();
  activeObject().runAll();

  EXPECT_THAT(ran, ::testing::ElementsAre("second", "first", "third"));
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
}

TEST_F(ConfigureRoad, SecondServerDoneThrowsAndPostsNothing) {
  makeClient();
  client->performAction(3, [] {});
  const auto notification = server->takeStarts().at(0);
  notification->serverDone();

  // The first report cleared the callback, so a second one calls an empty std::function. The queue
  // still holding one entry shows that the completion was not posted twice.
  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
  EXPECT_EQ(activeObject().enqueued(), 1U);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
}

TEST_F(ConfigureRoad, EmptyDoneIsPostedAndThrowsOnlyWhenExecuted) {
  makeClient();
  // An empty function is accepted here and travels the whole way like any other. It is noticed
  // only when the action calls it.
  client->performAction(3, boost::function<void()>());
  server->takeStarts().at(0)->serverDone();

  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  // Takes the queued actions without running them, so that execute can be called directly and its
  // exception caught here.
  auto actions = activeObject().take();
  ASSERT_EQ(actions.size(), 1U);
  try {
    actions.front()->execute();
    ADD_FAILURE() << "execute of an empty completion returned";
  } catch (const boost::bad_function_call& error) {
    // This is boost's exception, since the completion is a boost::function. A spent notification
    // throws std::bad_function_call, a different type, because its callback is a std::function.
    EXPECT_STREQ(error.what(), "call to empty boost::function");
  }
}

TEST_F(ConfigureRoad, NotificationAndActionAreFreedOnceTheirHoldersLetGo) {
  makeClient();
  client->performAction(3, [] {});
  // Taking the notification out of the fake leaves this variable as the server's reference.
  auto notification = server->takeStarts().at(0);
  const std::weak_ptr<IServerDoneNotification> notificationSeen = notification;
  notification->serverDone();
  ASSERT_FALSE(notificationSeen.expired()) << "the server's reference keeps it during the report";

  notification.reset();
  // Neither the client nor the queued action refers to the notification, so it goes while the
  // action is still waiting.
  EXPECT_TRUE(notificationSeen.expired());

  auto actions = activeObject().take();
  ASSERT_EQ(actions.size(), 1U);
  const std::weak_ptr<IAction> actionSeen = actions.front();
  // A count of 1 means that clearing the list destroys the action, and with it whatever the
  // completion captured.
  EXPECT_EQ(actions.front().use_count(), 1) << "the active object is the action's only owner";
  actions.clear();
  EXPECT_TRUE(actionSeen.expired());
}

TEST_F(ConfigureRoad, NotificationReportedInsideStartIsFreedWhenPerformActionReturns) {
  makeClient();
  // The fake keeps no reference of its own, so anything that held the notification after
  // performAction would be the client's doing.
  server->keepNotifications = false;
  std::weak_ptr<IServerDoneNotification> notificationSeen;
  server->startHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    notificationSeen = notification;
    notification->serverDone();
  };

  client->performAction(3, [] {});

  EXPECT_TRUE(notificationSeen.expired());
}

TEST_F(ConfigureRoad, FailedEnqueueLeavesTheNotificationArmedForAnotherReport) {
  makeClient();
  bool failEnqueue = true;
  // Throwing from this hook makes the enqueue fail before anything is queued.
  activeObject().onEnqueue = [&failEnqueue] {
    if (failEnqueue) {
      throw std::runtime_error("queue full");
    }
  };
  int calls = 0;
  client->performAction(3, [&calls] { ++calls; });
  const auto notification = server->takeStarts().at(0);

  // The exception passes through serverDone to whoever reports. The flag is set before the enqueue
  // and stays set, while the callback is cleared after it and so is still there for another try.
  EXPECT_THROW(notification->serverDone(), std::runtime_error);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  EXPECT_TRUE(concrete(notification).callback);

  failEnqueue = false;
  notification->serverDone();
  activeObject().runAll();
  // One run in all: the failed attempt left nothing behind, and the retry queued the completion
  // once.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(concrete(notification).callback);
}

TEST_F(ConfigureRoad, ReportAfterTheClientIsGoneChangesNothingAndFreesTheNotification) {
  makeClient();
  ASSERT_EQ(factory->created.size(), 1U);
  // Keeps the active object alive after the client is gone, so that its queue can still be
  // examined.
  const std::shared_ptr<IActiveObject> object = factory->created.front().lock();
  int calls = 0;
  client->performAction(3, [&calls] { ++calls; });
  auto notification = server->takeStarts().at(0);
  const std::weak_ptr<AConfigureActionClient> clientSeen = client;
  client.reset();
  // An outstanding notification must not keep its client alive. If its callback held the client
  // strongly, this would fail.
  ASSERT_TRUE(clientSeen.expired());

  notification->serverDone();

  EXPECT_EQ(static_cast<FakeActiveObject&>(*object).enqueued(), 0U);
  // The report counts as used up although it posted nothing, so the next one throws like any
  // second report.
  EXPECT_FALSE(concrete(notification).callback);
  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
  const std::weak_ptr<IServerDoneNotification> notificationSeen = notification;
  notification.reset();
  EXPECT_TRUE(notificationSeen.expired());
  EXPECT_EQ(calls, 0);
}

TEST_F(ConfigureRoad, ClientNotOwnedBySharedPtrIsRefusedBeforeAnyRequest) {
  // Made on the stack, so no shared_ptr owns it, and performAction cannot get the owner it needs
  // for the notification.
  AConfigureActionClient unowned;
  unowned.initialize();

  EXPECT_THAT(logicErrorOf([&unowned] { unowned.performAction(3, [] {}); }),
              HasSubstr("not owned by a std::shared_ptr"));
  // The refusal comes before start, so the server does not begin work whose report could not be
  // delivered.
  EXPECT_EQ(server->startCalls(), 0U);
}

// start throws; the server either dropped the notification or kept it.
class ThrowingStart : public ClientFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ThrowingStart, DisarmsTheNotificationAndReleasesTheLock) {
  makeClient();
  const bool serverKeepsIt = GetParam();
  // Decides whether the fake still holds the notification after the throw, when a late report
  // could still arrive.
  server->keepNotifications = serverKeepsIt;
  std::weak_ptr<IServerDoneNotification> notificationSeen;
  server->startHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    notificationSeen = notification;
    throw std::runtime_error("engine busy");
  };

  EXPECT_THROW(client->performAction(3, [] {}), std::runtime_error);

  EXPECT_FALSE(ModulePeer::isConfigured(*client));
  // If the server dropped the notification, nothing else may keep it. The client must not hold on
  // to a request whose start threw.
  EXPECT_EQ(notificationSeen.expired(), !serverKeepsIt) << "nothing but the server holds it";
  if (serverKeepsIt) {
    const auto kept = server->takeStarts().at(0);
    // The throwing start disarmed the notification. The caller has already been told of the
    // failure, so a late report must not run its completion or set the flag.
    EXPECT_THROW(kept->serverDone(), std::bad_function_call);
    EXPECT_EQ(activeObject().enqueued(), 0U);
    EXPECT_FALSE(ModulePeer::isConfigured(*client));
  }

  server->startHook = nullptr;
  server->keepNotifications = true;
  // The retry needs another thread. The lock is recursive, so this thread could enter again even
  // if the throw had left the lock held.
  auto other = std::async(std::launch::async, [this] { client->performAction(3, [] {}); });
  ASSERT_TRUE(ready(other)) << "performAction left its lock held";
  other.get();
}

INSTANTIATE_TEST_SUITE_P(ServerKeepsNotification, ThrowingStart, ::testing::Bool());

// A start that throws after a report has begun: the report owns the
// notification, so the completion is neither lost nor raced with.
TEST_F(ConfigureRoad, ReportThatFailedInsideAThrowingStartStaysArmedForARetry) {
  makeClient();
  bool failEnqueue = true;
  activeObject().onEnqueue = [&failEnqueue] {
    if (failEnqueue) {
      throw std::runtime_error("queue full");
    }
  };
  // The enqueue failure comes out of serverDone and then out of start, so performAction sees a
  // throwing start whose report had already begun.
  server->startHook = [](const std::shared_ptr<IServerDoneNotification>& notification) {
    notification->serverDone();
  };
  int calls = 0;

  EXPECT_THROW(client->performAction(3, [&calls] { ++calls; }), std::runtime_error);

  // The flag was set before the enqueue failed, and the throw out of start does not take it back.
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  const auto notification = server->takeStarts().at(0);
  // This is the difference from ThrowingStart: once a report has begun, performAction must leave
  // the callback alone, or the completion would be lost.
  ASSERT_TRUE(concrete(notification).callback) << "the failed report keeps its callback";
  failEnqueue = false;
  notification->serverDone();
  activeObject().runAll();
  EXPECT_EQ(calls, 1);
  // The successful retry used the notification up, so the usual rule of one report applies again.
  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
}

// A start that hands the notification to another thread and throws while
// that thread reports: either the report runs whole and posts the
// completion, or the disarm wins and the report finds the notification
// spent. Never both, never a race on the callback.
TEST_F(ConfigureRoad, ReportRacingAThrowingStartEitherCompletesOrFindsItSpent) {
  makeClient();
  std::thread reporter;
  std::atomic<bool> reportThrew{false};
  // The fake holds nothing, so the last check depends only on the client and the reporting thread.
  server->keepNotifications = false;
  std::weak_ptr<IServerDoneNotification> notificationSeen;
  server->startHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    notificationSeen = notification;
    // The thread captures its own shared_ptr, which keeps the notification alive after start has
    // thrown. The flag is captured by reference and is read only after the join.
    reporter = std::thread([notification, &reportThrew] {
      try {
        notification->serverDone();
      } catch (const std::bad_function_call&) {
        reportThrew = true;
      }
    });
    throw std::runtime_error("engine busy");
  };
  int calls = 0;

  EXPECT_THROW(client->performAction(3, [&calls] { ++calls; }), std::runtime_error);
  // Which side won is settled only once the thread has ended. The join also destroys the thread's
  // copy of the notification before the checks.
  reporter.join();

  activeObject().runAll();
  // Either outcome is allowed, but the results must agree: a report that threw goes with no
  // completion and no flag, a report that returned goes with one completion and the flag set.
  EXPECT_EQ(calls, reportThrew ? 0 : 1);
  EXPECT_EQ(ModulePeer::isConfigured(*client), !reportThrew);
  EXPECT_TRUE(notificationSeen.expired()) << "whichever won, nothing keeps the notification";
}

TEST_F(ConfigureRoad, MissingActionServerIsRefusedBeforeAnyRequest) {
  // Covers the first of two ways to have no action server: initialize has not been called. The
  // second, after close, follows below.
  client = std::make_shared<AConfigureActionClient>();
  const auto perform = [this] { client->performAction(3, [] {}); };
  EXPECT_THAT(logicErrorOf(perform), HasSubstr("no \"JeqConfigureAction\" action server"));

  client->initialize();
  client->close();
  // close leaves the client as unable to send requests as it was before initialize, with the same
  // error text.
  EXPECT_THAT(logicErrorOf(perform), HasSubstr("no \"JeqConfigureAction\" action server"));
  EXPECT_EQ(server->startCalls(), 0U);
  EXPECT_EQ(activeObject().enqueued(), 0U);
}

TEST_F(ConfigureRoad, ConcurrentRequestsReportsAndQueriesAllComplete) {
  useThreadedActiveObjects();
  makeClient();
  constexpr int kCallers = 4;
  constexpr int kRequestsEach = 50;
  std::atomic<int> completions{0};
  std::promise<void> allDone;
  // Stops the fake from gathering the notifications of 200 requests.
  server->keepNotifications = false;
  auto reporter = std::make_unique<Reporter>();
  // Reports are made away from the calling threads, so they overlap with new requests, queries and
  // state changes.
  server->startHook = [&reporter](const std::shared_ptr<IServerDoneNotification>& notification) {
    reporter->report(notification);
  };

  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        client->performAction(3, [&] {
          // fetch_add returns the value before the addition, so only the completion that sees 199
          // reaches 4 x 50 = 200. That makes set_value run once; a second call would throw.
          if (completions.fetch_add(1) + 1 == kCallers * kRequestsEach) {
            allDone.set_value();
          }
        });
        static_cast<void>(client->evaluateState(3));
        // Mixed in as another concurrent call. The checks at the end expect state 5 to leave the
        // configured flag set.
        client->stateChanged(5);
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }

  auto finished = allDone.get_future();
  ASSERT_TRUE(ready(finished));
  // The start hook uses the reporter, so it may go only now, after the callers have been joined.
  reporter.reset();
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  EXPECT_FALSE(client->evaluateState(3));
}

// A start that blocks its caller until the test opens it, and counts how
// many callers are inside it at once. Any thread.
class BlockingStart {
 public:
  // Installs the block as `server`'s start hook.
  void installIn(FakeActionServer& server) {
    // The hook keeps a pointer to this object, so the object must outlive every start made through
    // the hook.
    server.startHook = [this](const std::shared_ptr<IServerDoneNotification>&) { enter(); };
  }

  // Waits until `count` callers have entered, for at most `limit`.
  bool waitForEntered(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns whether the count was reached and not merely whether something changed. It also
    // returns at once if the callers were already in.
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }

  // Lets every caller, present and future, through.
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Stays open for good, so callers that arrive later pass straight through.
    open_ = true;
    changed_.notify_all();
  }

  int entered() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  int mostInsideAtOnce() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mostInside_;
  }

 private:
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    // Counts this caller in and keeps the highest number seen. If a second caller enters while the
    // first is waiting, inside_ goes to 2 and mostInside_ stays 2 after both have left.
    mostInside_ = std::max(mostInside_, ++inside_);
    changed_.notify_all();
    // Waiting releases the mutex, so another caller could enter and be counted. The limit lets a
    // caller go on even if the block is never opened.
    changed_.wait_for(lock, kWaitLimit, [this] { return open_; });
    --inside_;
  }

  mutable std::mutex mutex_;
  // Shared by two kinds of waiter, those waiting for entries and those waiting for the opening,
  // which is why notify_all is used.
  std::condition_variable changed_;
  // Guarded by mutex_.
  int entered_ = 0;
  // Goes down again as callers leave, unlike entered_, which counts all who ever came in.
  int inside_ = 0;
  int mostInside_ = 0;
  bool open_ = false;
};

// How long a second performAction is given to get into start while the first
// one blocks there; it must not get in at all.
constexpr std::chrono::milliseconds kOverlapWindow{200};

class PerformActionLock : public ClientFixture {
 protected:
  // Opens the block even when an assertion ends the test early, so that no
  // caller is left waiting.
  void TearDown() override {
    // Opened before the base class takes its own things down, while the fixture is still complete.
    block.open();
    ClientFixture::TearDown();
  }

  BlockingStart block;
};

TEST_F(PerformActionLock, TwoCallsOnDifferentThreadsNeverOverlapInsideStart) {
  makeClient();
  block.installIn(*server);

  auto first = std::async(std::launch::async, [this] { client->performAction(3, [] {}); });
  // The second call is started only once the first is known to be inside start; otherwise the two
  // might simply run one after the other.
  ASSERT_TRUE(block.waitForEntered(1, kWaitLimit));
  auto second = std::async(std::launch::async, [this] { client->performAction(3, [] {}); });

  // A correct run waits out the whole 200 ms here, because the second entry is not supposed to
  // happen.
  EXPECT_FALSE(block.waitForEntered(2, kOverlapWindow))
      << "a second performAction entered start while the first was still inside it";
  block.open();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  // get passes on an exception from the other thread, which would otherwise go unnoticed.
  first.get();
  second.get();
  EXPECT_EQ(block.entered(), 2);
  // The earlier wait covers a limited window. This highest count covers the whole run, including
  // the time after the opening.
  EXPECT_EQ(block.mostInsideAtOnce(), 1);
}

// The server reports inside start and calls the client again from there, on
// the same thread, while performAction holds its lock: the lock is
// recursive, so this must not deadlock.
TEST_F(PerformActionLock, ReportInsideStartMayCallBackIntoTheClientOnTheSameThread) {
  makeClient();
  int depth = 0;
  server->startHook = [this, &depth](const std::shared_ptr<IServerDoneNotification>& n) {
    n->serverDone();
    // Calls back just once. The first start makes depth 1 and sends a second request, whose start
    // makes it 2 and stops, giving two starts and two queued completions.
    if (++depth == 1) {
      client->performAction(3, [] {});
    }
  };
  // Detached on purpose: a deadlocked caller can never be joined.
  auto finished = std::make_shared<std::promise<void>>();
  auto result = finished->get_future();
  // The thread shares ownership of the promise, because it may still be running after the test has
  // given up and returned.
  std::thread([this, finished] {
    client->performAction(3, [] {});
    finished->set_value();
  }).detach();

  ASSERT_TRUE(ready(result)) << "performAction deadlocked on a call back from inside start";
  EXPECT_EQ(server->startCalls(), 2U);
  EXPECT_EQ(activeObject().enqueued(), 2U);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
}

// While one performAction waits inside start, evaluateState, stateChanged and
// reports of other requests go on, on other threads.
TEST_F(PerformActionLock, OtherCallsAndReportsAreNotBlockedWhileStartWaits) {
  makeClient();
  configure();
  // This request is started before the block is installed, so it goes through and stays
  // outstanding for the other thread to report.
  client->performAction(3, [] {});
  const auto earlier = server->takeStarts().at(0);
  block.installIn(*server);
  auto waiting = std::async(std::launch::async, [this] { client->performAction(3, [] {}); });
  ASSERT_TRUE(block.waitForEntered(1, kWaitLimit));

  auto others = std::async(std::launch::async, [this, &earlier] {
    EXPECT_FALSE(client->evaluateState(3));
    // A report has to work without the lock that the waiting performAction holds, or this line
    // would stand still until the block opens.
    earlier->serverDone();
    client->stateChanged(1);
    // The change to state 1 makes the client ask for a stop, and reporting that stop clears the
    // configured flag. That is why evaluateState(3) answers false at the start of this block and
    // true at its end.
    for (const auto& stop : server->takeStops()) {
      stop->serverDone();
    }
    EXPECT_TRUE(client->evaluateState(3));
  });

  EXPECT_TRUE(ready(others)) << "a call was blocked while performAction waited inside start";
  // Confirms that the other calls finished while the block was closed and not after the waiting
  // call had moved on.
  EXPECT_EQ(block.entered(), 1) << "the waiting performAction is still inside start";
  block.open();
  ASSERT_TRUE(ready(waiting));
  waiting.get();
  others.get();
  EXPECT_EQ(server->stopCalls(), 1U);
  // The request that waited in the block is not reported by its hook, so it adds no third
  // completion.
  EXPECT_EQ(activeObject().enqueued(), 2U) << "the first configure and the earlier report";
}

// What a report saw before it set `configured` is visible to a thread that
// then sees the flag through evaluateState. Plain data, so ThreadSanitizer
// reports a race if the flag's store and load do not synchronise.
TEST_F(ConfigureRoad, AThreadThatSeesTheFlagSetSeesWhatTheReportSaw) {
  makeClient();
  client->performAction(3, [] {});
  const auto notification = server->takeStarts().at(0);
  int writtenBeforeTheReport = 0;

  std::thread reader([this, &writtenBeforeTheReport] {
    // State 3 answers true until the flag is set, so the loop ends when this thread first sees the
    // report's store.
    while (client->evaluateState(3)) {
      std::this_thread::yield();
    }
    EXPECT_EQ(writtenBeforeTheReport, 42);
  });
  std::thread reporter([&notification, &writtenBeforeTheReport] {
    // Written before the report on the same thread. Only the flag connects it to the reader, so
    // the reader sees 42 without a race only if setting and reading the flag synchronise.
    writtenBeforeTheReport = 42;
    notification->serverDone();
  });
  reporter.join();
  reader.join();
}

TEST(LoggingAction, ExecuteRunsItsOwnCopyOfTheFunction) {
  int calls = 0;
  boost::function<void()> function = [&calls] { ++calls; };
  qel::service::LoggingAction action(function);
  // Emptying the original shows that the action does not refer back to it.
  function.clear();

  action.execute();
  // Running a second time shows that execute leaves the stored function in place.
  action.execute();

  EXPECT_EQ(calls, 2);
}

// A notification that was never armed behaves like a spent one: the same exception, with no
// separate check needed by the server.
TEST(ServerDoneNotification, EmptyCallbackThrowsStdBadFunctionCall) {
  const auto notification = std::make_shared<ServerDoneNotification>();
  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
}

}  // namespace
}  // namespace jeq::test
