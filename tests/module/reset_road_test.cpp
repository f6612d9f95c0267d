// The reset road: stateChanged and the reset-done callback.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "jeq/test/client_fixture.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/trace_capture.h"
#include "jeq/test/waits.h"
#include "qel/platform/trace.h"

namespace jeq::test {
namespace {

using ::testing::Bool;
using ::testing::Combine;
using ::testing::HasSubstr;
using ::testing::Values;

using ResetRoad = ClientFixture;

// configured x state codes that never stop.
class StateChangedIgnores : public ClientFixture,
                            public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(StateChangedIgnores, StatesOtherThanOneAndSevenAndUnconfiguredClients) {
  const auto [configured, state] = GetParam();
  makeClient();
  if (configured) {
    configure();
  }

  client->stateChanged(state);

  EXPECT_EQ(server->stopCalls(), 0U);
  EXPECT_EQ(ModulePeer::isConfigured(*client), configured);
}

// A stop needs both a configured client and state 1 or 7, so this list leaves those two out while
// the unconfigured list below includes them. Here 1 x 6 values give 6 cases.
INSTANTIATE_TEST_SUITE_P(Configured, StateChangedIgnores,
                         Combine(Values(true), Values(3, 0, 2, 6, 8, -1)));
INSTANTIATE_TEST_SUITE_P(NotConfigured, StateChangedIgnores,
                         Combine(Values(false), Values(1, 7, 3, 0, -1)));

class StateChangedStops : public ClientFixture, public ::testing::WithParamInterface<int> {};

TEST_P(StateChangedStops, ConfiguredClientIsResetWhenTheStopIsReported) {
  makeClient();
  configure();
  // Noted after `configure()`, so that anything posted while configuring is not counted against
  // stateChanged and the stop report.
  const std::size_t enqueued = activeObject().enqueued();
  // The level is global: it is raised before the capture starts and set to 0 again near the end.
  qel::platform::setTraceLevel(3);
  const TraceCapture trace;

  client->stateChanged(GetParam());

  auto notifications = server->takeStops();
  ASSERT_EQ(notifications.size(), 1U);
  EXPECT_EQ(server->startCalls(), 1U) << "only the configure request started";
  EXPECT_TRUE(ModulePeer::isConfigured(*client)) << "the flag stays until the report";
  // The report comes from a thread of its own, and `join` orders its change of the flag before the
  // checks that follow.
  std::thread reporter([notification = notifications.front()] { notification->serverDone(); });
  reporter.join();

  EXPECT_FALSE(ModulePeer::isConfigured(*client));
  EXPECT_EQ(activeObject().enqueued(), enqueued) << "nothing is posted on this road";
  EXPECT_TRUE(trace.records().empty()) << "no trace line on this road";
  qel::platform::setTraceLevel(0);
  EXPECT_TRUE(client->evaluateState(3));
}

INSTANTIATE_TEST_SUITE_P(States, StateChangedStops, Values(1, 7));

TEST_F(ResetRoad, ReportInsideStopClearsTheFlagBeforeStateChangedReturns) {
  makeClient();
  configure();
  // The fake server keeps no copy, so the `expired()` check below would fail if the client or the
  // notification's own callback still held on to it.
  server->keepNotifications = false;
  std::weak_ptr<IServerDoneNotification> notificationSeen;
  server->stopHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    notificationSeen = notification;
    notification->serverDone();
  };

  client->stateChanged(1);

  EXPECT_FALSE(ModulePeer::isConfigured(*client));
  EXPECT_TRUE(notificationSeen.expired()) << "freed once stateChanged and the server let go";
}

TEST_F(ResetRoad, TwoStopRequestsEachClearTheFlag) {
  makeClient();
  configure();
  client->stateChanged(1);
  // The first request has not been reported yet, so the client still counts as configured and
  // state 7 makes a second request with its own notification.
  client->stateChanged(7);
  auto stops = server->takeStops();
  ASSERT_EQ(stops.size(), 2U);
  EXPECT_NE(stops[0], stops[1]);

  stops[0]->serverDone();
  EXPECT_FALSE(ModulePeer::isConfigured(*client));
  // Sets the flag again; otherwise the second report would find it already cleared and the last
  // check would prove nothing.
  configure();
  stops[1]->serverDone();
  EXPECT_FALSE(ModulePeer::isConfigured(*client));
}

// Which of an outstanding configure and stop request is reported last.
class LastReportDecides : public ClientFixture, public ::testing::WithParamInterface<bool> {};

// With `true` the stop report comes first and clears the flag, then the start report sets it, so
// the client ends configured. With `false` the order is turned round and the flag ends cleared.
// The order of the requests themselves does not matter.
TEST_P(LastReportDecides, TheFlag) {
  const bool configureReportedLast = GetParam();
  makeClient();
  configure();
  client->stateChanged(7);
  client->performAction(3, [] {});
  const auto stop = server->takeStops().at(0);
  const auto start = server->takeStarts().at(0);

  (configureReportedLast ? stop : start)->serverDone();
  (configureReportedLast ? start : stop)->serverDone();

  EXPECT_EQ(ModulePeer::isConfigured(*client), configureReportedLast);
}

INSTANTIATE_TEST_SUITE_P(Orders, LastReportDecides, Bool());

TEST_F(ResetRoad, SecondServerDoneThrowsAndLeavesTheFlag) {
  makeClient();
  configure();
  client->stateChanged(1);
  auto notification = server->takeStops().at(0);
  notification->serverDone();
  // Configured again, so that a callback run a second time would show as a cleared flag.
  configure();

  EXPECT_THROW(notification->serverDone(), std::bad_function_call);
  EXPECT_TRUE(ModulePeer::isConfigured(*client));

  const std::weak_ptr<IServerDoneNotification> notificationSeen = notification;
  notification.reset();
  EXPECT_TRUE(notificationSeen.expired());
}

TEST_F(ResetRoad, ReportAfterTheClientIsGoneIsHarmless) {
  makeClient();
  configure();
  client->stateChanged(1);
  auto notification = server->takeStops().at(0);
  // The notification outlives the fixture's client, and a late report must return without
  // throwing. The callback is still used up, as the empty `callback` below shows.
  client.reset();

  notification->serverDone();

  EXPECT_FALSE(concrete(notification).callback);
  const std::weak_ptr<IServerDoneNotification> notificationSeen = notification;
  notification.reset();
  EXPECT_TRUE(notificationSeen.expired());
}

TEST_F(ResetRoad, ThrowingStopLeavesTheFlagAndFreesTheNotification) {
  makeClient();
  configure();
  server->keepNotifications = false;
  std::weak_ptr<IServerDoneNotification> notificationSeen;
  // The hook throws without reporting, and it is the report that clears the flag, so the client
  // stays configured.
  server->stopHook = [&](const std::shared_ptr<IServerDoneNotification>& notification) {
    notificationSeen = notification;
    throw std::runtime_error("engine busy");
  };

  EXPECT_THROW(client->stateChanged(7), std::runtime_error);

  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  EXPECT_TRUE(notificationSeen.expired());
}

TEST_F(ResetRoad, MissingActionServerIsRefusedAndLeavesTheFlag) {
  makeClient();
  configure();
  // `close()` takes the action server away but leaves the flag set, so stateChanged gets past its
  // configured check and throws at the missing server.
  client->close();

  EXPECT_THAT(logicErrorOf([this] { client->stateChanged(1); }),
              HasSubstr("no \"JeqConfigureAction\" action server"));
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  EXPECT_EQ(server->stopCalls(), 0U);
}

}  // namespace
}  // namespace jeq::test
