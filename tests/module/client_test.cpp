// AConfigureActionClient as a whole: construction, initialize, close,
// destruction and evaluateState with its trace line.
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "jeq/test/call_log.h"
#include "jeq/test/client_fixture.h"
#include "jeq/test/fake_action_server.h"
#include "jeq/test/mocks.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/queued_active_objects.h"
#include "jeq/test/trace_capture.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/trace.h"

namespace jeq::test {
namespace {

using ::testing::_;
using ::testing::Bool;
using ::testing::Combine;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Values;

// The file path expected in a trace record. It has to match the path that the module's build puts
// there, character for character.
constexpr const char* kSourceFile =
    "dvcstatus/jeq/transition_actions/configure/src/configure_action.cpp";

// An engine-information interface that answers every getActionServer with
// `actionServer`.
std::shared_ptr<NiceMock<MockEngineInfo>> engineInfoAnswering(
    const std::shared_ptr<IActionServer>& actionServer, CallLog* log = nullptr) {
  // NiceMock keeps calls without an expectation quiet, and the default action below sets no number
  // of calls.
  auto info = std::make_shared<NiceMock<MockEngineInfo>>(log);
  // Return stores its own shared_ptr, so this mock keeps the action server alive as long as it
  // lives itself. Tests that watch when the server is released must take that into account.
  ON_CALL(*info, getActionServer(_)).WillByDefault(Return(actionServer));
  return info;
}

using ClientLifecycle = ClientFixture;

TEST_F(ClientLifecycle, ConstructionMakesOneActiveObjectAndCallsNothingElse) {
  auto mockFactory = std::make_shared<MockObjectFactory>();
  auto object = std::make_shared<FakeActiveObject>();
  EXPECT_CALL(*mockFactory, createActiveObject()).WillOnce(Return(object));
  qel::platform::setObjectFactory(mockFactory);
  // At this level the client's trace line would be written, so the empty record list at the end
  // means that construction traced nothing.
  qel::platform::setTraceLevel(2);
  const TraceCapture trace;
  // The connect count runs on across tests, so it is compared with its value before the step and
  // not with zero.
  const std::size_t connects = qel::platform::engineInformationConnects();

  client = std::make_shared<AConfigureActionClient>();

  EXPECT_EQ(ModulePeer::activeObject(*client), object);
  // A count of 2 shows that the client asked the factory for its active object and kept no
  // reference to the factory.
  EXPECT_EQ(mockFactory.use_count(), 2) << "only the test and the stand-in hold the factory";
  EXPECT_EQ(qel::platform::engineInformationConnects(), connects);
  EXPECT_FALSE(ModulePeer::hasEngineInfo(*client));
  EXPECT_FALSE(ModulePeer::hasActionServer(*client));
  EXPECT_FALSE(ModulePeer::isConfigured(*client));
  EXPECT_TRUE(trace.records().empty());
}

TEST_F(ClientLifecycle, ConstructionFailureMakesNoClient) {
  auto mockFactory = std::make_shared<MockObjectFactory>();
  // The return type is written out because a lambda that only throws would otherwise be deduced to
  // return void, which does not fit createActiveObject.
  EXPECT_CALL(*mockFactory, createActiveObject()).WillOnce([]() -> std::shared_ptr<IActiveObject> {
    throw std::runtime_error("no thread");
  });
  qel::platform::setObjectFactory(mockFactory);

  // The exception has to come out of make_shared unchanged; no half-built client is left behind.
  EXPECT_THROW(std::make_shared<AConfigureActionClient>(), std::runtime_error);
}

TEST_F(ClientLifecycle, InitializeConnectsThenAsksForTheConfigureActionServer) {
  client = std::make_shared<AConfigureActionClient>();
  const std::size_t connects = qel::platform::engineInformationConnects();
  EXPECT_CALL(*engineInfo, getActionServer(std::string("JeqConfigureAction")))
      .WillOnce([&](const std::string&) {
        // Checked inside the call, when the connect must already have been counted. A check after
        // initialize could not tell which of the two came first.
        EXPECT_EQ(qel::platform::engineInformationConnects(), connects + 1);
        return server;
      });

  client->initialize();

  EXPECT_EQ(qel::platform::engineInformationConnects(), connects + 1);
  EXPECT_TRUE(ModulePeer::hasEngineInfo(*client));
  // The client does not show which server it holds, so a request is sent and the server that
  // counts it gives the answer.
  client->performAction(3, [] {});
  EXPECT_EQ(server->startCalls(), 1U) << "requests go to the server that initialize obtained";
}

TEST_F(ClientLifecycle, SecondInitializeReplacesAndReleasesBothReferences) {
  auto firstServer = std::make_shared<FakeActionServer>();
  auto firstInfo = engineInfoAnswering(firstServer);
  qel::platform::setEngineInformation(firstInfo);
  client = std::make_shared<AConfigureActionClient>();
  client->initialize();
  const std::weak_ptr<IEngineInformationInterface> firstInfoSeen = firstInfo;
  const std::weak_ptr<IActionServer> firstServerSeen = firstServer;
  // With the local references gone, the first pair is held by the client, the platform and, for
  // the server, the first mock. The weak pointers then show when the last of these lets go.
  firstInfo.reset();
  firstServer.reset();
  ASSERT_FALSE(firstInfoSeen.expired());

  // Takes the platform's reference away from the first interface, so that its lifetime depends on
  // the client alone when initialize runs again.
  qel::platform::setEngineInformation(engineInfo);
  client->initialize();

  EXPECT_TRUE(firstInfoSeen.expired());
  EXPECT_TRUE(firstServerSeen.expired());
  client->performAction(3, [] {});
  EXPECT_EQ(server->startCalls(), 1U);
}

// Initialises the client against `firstServer`, then runs a second
// initialize that fails in the way the case says.
struct FailedInitializeCase {
  const char* name;
  // True makes the connect itself throw because no interface is installed. False lets the connect
  // succeed and makes the following getActionServer throw.
  bool connectFails;
};

void PrintTo(const FailedInitializeCase& row, std::ostream* out) { *out << row.name; }

class FailedInitialize : public ClientFixture,
                         public ::testing::WithParamInterface<FailedInitializeCase> {};

TEST_P(FailedInitialize, KeepsWhatItHadNotYetReplaced) {
  auto firstServer = std::make_shared<FakeActionServer>();
  auto firstInfo = engineInfoAnswering(firstServer);
  qel::platform::setEngineInformation(firstInfo);
  client = std::make_shared<AConfigureActionClient>();
  client->initialize();
  const std::weak_ptr<IEngineInformationInterface> firstInfoSeen = firstInfo;
  firstInfo.reset();

  // Both branches also end the platform's hold on the first interface. After this, whether it is
  // still alive tells whether the client kept it.
  if (GetParam().connectFails) {
    qel::platform::setEngineInformation(nullptr);
  } else {
    EXPECT_CALL(*engineInfo, getActionServer(_))
        .WillOnce([](const std::string&) -> std::shared_ptr<IActionServer> {
          throw std::runtime_error("no such action");
        });
    qel::platform::setEngineInformation(engineInfo);
  }
  EXPECT_THROW(client->initialize(), std::runtime_error);

  // initialize replaces its two references one after the other. With a failed connect nothing has
  // been replaced; with a failed getActionServer the interface is already the new one while the
  // server is still the old one.
  EXPECT_EQ(firstInfoSeen.expired(), !GetParam().connectFails)
      << "a failed Connect keeps the earlier interface; a failed getActionServer has replaced it";
  client->performAction(3, [] {});
  EXPECT_EQ(firstServer->startCalls(), 1U) << "the earlier action server is kept in both cases";
  reportOutstanding(*firstServer);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedInitialize,
                         Values(FailedInitializeCase{"ConnectThrows", true},
                                FailedInitializeCase{"GetActionServerThrows", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientLifecycle, CloseReleasesActionServerThenEngineInfoAndKeepsConfigured) {
  // Declared before the objects that write to it, because they log their own release and the log
  // has to outlive them.
  CallLog log;
  auto actionServer = std::make_shared<FakeActionServer>(&log);
  auto info = std::make_shared<NiceMock<MockEngineInfo>>(&log);
  std::shared_ptr<IActionServer> handOut = actionServer;
  // The reference is moved out, so the mock keeps none. With Return it would keep a copy, and the
  // server would be released after the interface whatever close did.
  EXPECT_CALL(*info, getActionServer(_)).WillOnce([&handOut](const std::string&) {
    return std::move(handOut);
  });
  qel::platform::setEngineInformation(info);
  client = std::make_shared<AConfigureActionClient>();
  client->close();
  ASSERT_TRUE(log.entries().empty()) << "close before initialize does nothing";
  client->initialize();
  client->performAction(3, [] {});
  // Reporting the request sets the configured flag, which close must leave alone. The taken
  // notification is dropped at the end of this statement.
  actionServer->takeStarts().at(0)->serverDone();
  ASSERT_TRUE(ModulePeer::isConfigured(*client));
  // The test and the platform let go here, so close drops the last references and the log shows
  // the order in which it does so.
  actionServer.reset();
  info.reset();
  qel::platform::setEngineInformation(nullptr);

  client->close();
  EXPECT_THAT(log.entries(), ElementsAre("start", "actionServer released", "engineInfo released"));
  EXPECT_FALSE(ModulePeer::hasActionServer(*client));
  EXPECT_FALSE(ModulePeer::hasEngineInfo(*client));
  EXPECT_TRUE(ModulePeer::isConfigured(*client));
  // State 3 would answer true for a client that is not configured, so false confirms through the
  // public call that the flag outlived close.
  EXPECT_FALSE(client->evaluateState(3));

  client->close();
  EXPECT_EQ(log.entries().size(), 3U) << "a second close does nothing";
}

TEST_F(ClientLifecycle, DestructionReleasesServerEngineInfoActiveObjectInOrderAndCallsNone) {
  CallLog log;
  // This factory logs too, which puts the active object's creation and release in the same list as
  // the other two.
  qel::platform::setObjectFactory(std::make_shared<FakeObjectFactory>(&log));
  auto actionServer = std::make_shared<FakeActionServer>(&log);
  auto info = std::make_shared<MockEngineInfo>(&log);
  std::shared_ptr<IActionServer> handOut = actionServer;
  EXPECT_CALL(*info, getActionServer(_)).WillOnce([&handOut](const std::string&) {
    return std::move(handOut);
  });
  qel::platform::setEngineInformation(info);
  client = std::make_shared<AConfigureActionClient>();
  client->initialize();
  actionServer.reset();
  info.reset();
  qel::platform::setEngineInformation(nullptr);

  client.reset();

  // The complete list is compared, so a start or another logged call made during destruction would
  // appear as an extra entry.
  EXPECT_THAT(log.entries(), ElementsAre("createActiveObject", "actionServer released",
                                         "engineInfo released", "activeObject released"));
}

// state x configured x trace level x the nonzero value that trace_enabled
// answers when the level is on.
class EvaluateState : public ClientFixture,
                      public ::testing::WithParamInterface<std::tuple<int, bool, int, int>> {
 protected:
  // These switches belong to the platform and not to the client, so they would carry over into
  // later tests. Doing this in TearDown covers a test body that ends early.
  void TearDown() override {
    qel::platform::countTraceCalls(false);
    qel::platform::setTraceEnabledAnswer(1);
    ClientFixture::TearDown();
  }
};

TEST_P(EvaluateState, AnswersAndFormatsItsTraceLineAtLine39OnlyWhenTracingIsOn) {
  const auto [state, configured, level, answer] = GetParam();
  // The client is made and configured before the capture starts, so its setup leaves no records.
  // The other branch skips initialize, which shows that evaluateState needs no engine connection.
  if (configured) {
    makeClient();
    configure();
  } else {
    client = std::make_shared<AConfigureActionClient>();
  }
  const std::size_t connects = qel::platform::engineInformationConnects();
  qel::platform::setTraceLevel(level);
  qel::platform::setTraceEnabledAnswer(answer);
  const TraceCapture trace;
  const bool tracing = level >= 2;

  const bool expected = state == 3 && !configured;
  // Counting is on just around the one call, and the differences are taken for this thread, so
  // setup and other threads do not disturb the numbers.
  qel::platform::countTraceCalls(true);
  const qel::platform::TraceCalls before = qel::platform::traceCallsOfThisThread();
  EXPECT_EQ(client->evaluateState(state), expected);
  const qel::platform::TraceCalls after = qel::platform::traceCallsOfThisThread();
  qel::platform::countTraceCalls(false);

  EXPECT_EQ(after.enabled - before.enabled, 1U) << "one trace_enabled call per evaluateState";
  EXPECT_EQ(after.messages - before.messages, tracing ? 1U : 0U)
      << "dus_trc_msg is called exactly when trace_enabled(2) answers nonzero";
  EXPECT_EQ(after.logs - before.logs, tracing ? 1U : 0U)
      << "dus_trc_log is called exactly when trace_enabled(2) answers nonzero";
  EXPECT_EQ(qel::platform::engineInformationConnects(), connects);
  EXPECT_EQ(ModulePeer::isConfigured(*client), configured);
  const auto records = trace.records();
  if (!tracing) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1U);
  const qel::platform::TraceRecord& record = records.front();
  EXPECT_EQ(record.file, kSourceFile);
  // The line number is that of the trace statement in kSourceFile. Adding or removing lines above
  // that statement breaks this check.
  EXPECT_EQ(record.line, 39);
  EXPECT_EQ(record.function, "qel::dvcprx::jeq::AConfigureActionClient::evaluateState");
  EXPECT_EQ(record.component, "JEQ");
  EXPECT_EQ(record.message, expected ? "AConfigureActionClient has SOMETHING_TO_DO."
                                     : "AConfigureActionClient has NOTHING_TO_DO.");
}

// Test names may not contain a minus sign, so -1 becomes "Minus1". The value must not be the
// smallest int, whose negation overflows.
std::string signedName(int value) {
  return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value);
}

// Gives 7 x 2 x 4 x 3 = 168 cases. The answers 2 and -1 make sure that tracing is decided by
// nonzero and not by a comparison with 1. A typical name is
// "StateMinus1NotConfiguredLevel2Answer1".
INSTANTIATE_TEST_SUITE_P(Table, EvaluateState,
                         Combine(Values(3, 1, 7, 0, 2, 4, -1), Bool(), Values(0, 1, 2, 3),
                                 Values(1, 2, -1)),
                         [](const auto& info) {
                           return "State" + signedName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Configured" : "NotConfigured") +
                                  "Level" + std::to_string(std::get<2>(info.param)) + "Answer" +
                                  signedName(std::get<3>(info.param));
                         });

}  // namespace
}  // namespace jeq::test
