// ConfigureActionModule's lifecycle steps, driven through the framework's
// handle as the host drives them.
#include <cstddef>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "configure_action_module.h"
#include "jeq/test/call_log.h"
#include "jeq/test/client_fixture.h"
#include "jeq/test/confirmation_logger.h"
#include "jeq/test/fake_action_server.h"
#include "jeq/test/mocks.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/queued_active_objects.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"

namespace qel::platform {

// Lets test names and failure messages show a step by its name.
void PrintTo(LifecycleStep step, std::ostream* out) { *out << stepName(step); }

}  // namespace qel::platform

namespace jeq::test {
namespace {

using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ModulePeer;
using qel::iface::kul2::IModule;
using qel::iface::kul2::Module;
using qel::platform::LifecycleStep;
using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrictMock;

// A running total that nothing here resets, so tests note it before a step and check the
// difference, whatever earlier tests added.
std::size_t lookups() { return qel::platform::transitionActionServerLookups(); }

// Puts fakes into the platform's global slots, builds the module on top of them and drives it
// through the handle found by name. Fakes and tests write into one log, so the order of calls and
// releases can be read from it. The server is a strict mock: a registration or unregistration that
// a test does not expect fails it.
class ModuleSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ON_CALL(*engineInfo, getActionServer(_)).WillByDefault([this](const std::string&) {
      return std::make_shared<FakeActionServer>(&log);
    });
    install();
    module = std::make_unique<ConfigureActionModule>();
    // The lookup is by name and so comes after construction. A null result ends SetUp here, since
    // `run` dereferences the handle.
    handle = Module::GetModule(ConfigureActionModule::kName);
    ASSERT_NE(handle, nullptr);
  }

  void TearDown() override {
    // The module goes first, while the platform's slots are still filled. The slots are then
    // emptied because they outlive the test and would keep fakes that point at this fixture's
    // `log`. A module still connected at this point does not unregister its client.
    module.reset();
    qel::platform::setTransitionActionServer(nullptr);
    qel::platform::setEngineInformation(nullptr);
    qel::platform::setObjectFactory(nullptr);
  }

  // Installs the fixture's fakes in the platform.
  void install() {
    qel::platform::setObjectFactory(factory);
    qel::platform::setEngineInformation(engineInfo);
    qel::platform::setTransitionActionServer(server);
  }

  bool run(LifecycleStep step) { return handle->runStep(step); }

  // Installs in the connector a second reference to `server` that writes
  // "server released" when its last copy goes. A step that calls
  // letGoOfLoggedServer() from inside the server then holds the last copy,
  // so the log shows where the step releases it.
  void installLoggedServer() {
    // This pointer has a count of its own, separate from the fixture's `server`, and its deleter
    // logs but deletes nothing. The fixture's `server` must therefore outlive it, and
    // `server.use_count()` does not rise.
    qel::platform::setTransitionActionServer(std::shared_ptr<ITransitionActionServer>(
        server.get(), [this](ITransitionActionServer*) { log.add("server released"); }));
  }
  // Had the running step kept no reference of its own, "server released" would be logged right
  // here, ahead of the step's confirmation.
  static void letGoOfLoggedServer() { qel::platform::setTransitionActionServer(nullptr); }

  // The log's entries from index `mark` on.
  std::vector<std::string> entriesSince(std::size_t mark) const {
    // `mark` must not exceed the log's size; when it equals the size, the result is empty. The
    // cast is there because iterator offsets are signed.
    const std::vector<std::string> entries = log.entries();
    return {entries.begin() + static_cast<std::ptrdiff_t>(mark), entries.end()};
  }

  // Connects with a server that accepts the registration.
  void connect() {
    // The expectation is checked and cleared before returning, so a test can set its own
    // afterwards. A failed ASSERT leaves this helper, not the calling test.
    EXPECT_CALL(*server, registerClient(_));
    ASSERT_TRUE(run(LifecycleStep::connectModule));
    ::testing::Mock::VerifyAndClearExpectations(server.get());
  }

  // Refers to the module's own pointer: it adds no owner, and its value changes when a step
  // replaces or drops the client.
  const std::shared_ptr<AConfigureActionClient>& current() const {
    return ModulePeer::client(*module);
  }

  // Declared before the fakes, so it is destroyed after them: they keep its address and may write
  // to it on release.
  CallLog log;
  const ConfirmationLogger confirmations{log};
  std::shared_ptr<FakeObjectFactory> factory = std::make_shared<FakeObjectFactory>(&log);
  std::shared_ptr<NiceMock<MockEngineInfo>> engineInfo =
      std::make_shared<NiceMock<MockEngineInfo>>(&log);
  std::shared_ptr<StrictMock<MockTransitionActionServer>> server =
      std::make_shared<StrictMock<MockTransitionActionServer>>();
  std::unique_ptr<ConfigureActionModule> module;
  IModule* handle = nullptr;
};

TEST_F(ModuleSteps, ANewModuleHoldsNoClientAndHasCalledNothing) {
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(handle->name(), "JEQ_TA_CONFIGURE Module");
}

TEST_F(ModuleSteps, ConnectCreatesInitialisesRegistersConfirmsThenReleasesTheServer) {
  installLoggedServer();
  const std::size_t lookupsBefore = lookups();
  const std::size_t connectsBefore = qel::platform::engineInformationConnects();
  EXPECT_CALL(*engineInfo, getActionServer(std::string("JeqConfigureAction")))
      .WillOnce([&](const std::string&) {
        log.add("getActionServer");
        EXPECT_EQ(qel::platform::engineInformationConnects(), connectsBefore + 1);
        EXPECT_EQ(lookups(), lookupsBefore) << "initialize runs before the server is looked up";
        return std::make_shared<FakeActionServer>();
      });
  EXPECT_CALL(*server, registerClient(_))
      .WillOnce([&](const std::shared_ptr<ITransitionActionClient>& client) {
        log.add("registerClient");
        // From here the step's own copy is the last one. As "server released" follows "confirm
        // connectModule" in the log, the step keeps the server until it has confirmed.
        letGoOfLoggedServer();
        EXPECT_EQ(lookups(), lookupsBefore + 1);
        // The module stores the client before registering it, so a registration that throws leaves
        // the new client held, as the RegisterClient row of ConnectFails expects.
        ASSERT_NE(current(), nullptr);
        EXPECT_EQ(client.get(), current().get()) << "the client held is the one registered";
        EXPECT_TRUE(ModulePeer::hasActionServer(*current()))
            << "initialised before it is registered";
      });

  EXPECT_TRUE(run(LifecycleStep::connectModule));

  EXPECT_THAT(log.entries(), ElementsAre("createActiveObject", "getActionServer", "registerClient",
                                         "confirm connectModule", "server released"));
  EXPECT_EQ(lookups(), lookupsBefore + 1);
  EXPECT_EQ(handle->strayConfirmations(), 0U);
}

TEST_F(ModuleSteps, DisconnectUnregistersClosesReleasesConfirmsThenReleasesTheServer) {
  // Just the address is kept. An owning pointer would keep the client alive past the step, and
  // "activeObject released" would be missing from the log.
  const void* registered = nullptr;
  EXPECT_CALL(*server, registerClient(_))
      .WillOnce([&](const std::shared_ptr<ITransitionActionClient>& client) {
        registered = client.get();
      });
  ASSERT_TRUE(run(LifecycleStep::connectModule));
  // With the platform's and the fixture's references gone, the client's is the last, so
  // "engineInfo released" is logged when the client lets go. It also shows that disconnecting
  // needs no installed engine information.
  qel::platform::setEngineInformation(nullptr);
  engineInfo.reset();
  installLoggedServer();
  const std::size_t lookupsBefore = lookups();
  const std::size_t mark = log.entries().size();
  EXPECT_CALL(*server, unregisterClient(PointsTo(registered)))
      .WillOnce([&](const std::shared_ptr<ITransitionActionClient>&) {
        log.add("unregisterClient");
        letGoOfLoggedServer();
        EXPECT_EQ(lookups(), lookupsBefore + 1);
        EXPECT_TRUE(ModulePeer::hasActionServer(*current()))
            << "closed only after it is unregistered";
      });

  EXPECT_TRUE(run(LifecycleStep::disconnectModule));

  // The three releases lie between the unregistration and the confirmation: the client is closed
  // and freed before the step reports itself done, and the server is let go last.
  EXPECT_THAT(entriesSince(mark),
              ElementsAre("unregisterClient", "actionServer released", "engineInfo released",
                          "activeObject released", "confirm disconnectModule", "server released"));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ModuleSteps, DisconnectUnregistersFromTheServerInstalledAtThatMoment) {
  connect();
  // Disconnect looks the server up anew and does not remember the one used to connect. An
  // unregistration at the first server would fail its strict mock.
  auto second = std::make_shared<StrictMock<MockTransitionActionServer>>();
  EXPECT_CALL(*second, unregisterClient(PointsTo(current().get())));
  qel::platform::setTransitionActionServer(second);

  EXPECT_TRUE(run(LifecycleStep::disconnectModule));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ModuleSteps, ReconnectingRegistersANewClient) {
  // Owning pointers keep the first client alive after the disconnect, so the second cannot get the
  // same address and the inequality below means two distinct objects.
  std::vector<std::shared_ptr<ITransitionActionClient>> registered;
  EXPECT_CALL(*server, registerClient(_))
      .Times(2)
      .WillRepeatedly([&registered](std::shared_ptr<ITransitionActionClient> client) {
        registered.push_back(std::move(client));
      });
  EXPECT_CALL(*server, unregisterClient(_));

  ASSERT_TRUE(run(LifecycleStep::connectModule));
  ASSERT_TRUE(run(LifecycleStep::disconnectModule));
  ASSERT_TRUE(run(LifecycleStep::connectModule));

  ASSERT_EQ(registered.size(), 2U);
  EXPECT_NE(registered[0], registered[1]);
  EXPECT_EQ(registered[1], current());
  EXPECT_FALSE(ModulePeer::isConfigured(*current()));
}

TEST_F(ModuleSteps, SecondConnectLeavesTheFirstClientRegisteredAndOpen) {
  std::vector<std::shared_ptr<ITransitionActionClient>> registered;
  // No unregisterClient is expected, so the strict mock fails the test if the second connect step
  // unregisters the first client.
  EXPECT_CALL(*server, registerClient(_))
      .Times(2)
      .WillRepeatedly([&registered](std::shared_ptr<ITransitionActionClient> client) {
        registered.push_back(std::move(client));
      });

  ASSERT_TRUE(run(LifecycleStep::connectModule));
  ASSERT_TRUE(run(LifecycleStep::connectModule));

  ASSERT_EQ(registered.size(), 2U);
  EXPECT_EQ(registered[1], current());
  auto* first = dynamic_cast<AConfigureActionClient*>(registered[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, current().get());
  EXPECT_TRUE(ModulePeer::hasActionServer(*first)) << "the first client is not closed";
}

TEST_F(ModuleSteps, DisconnectWithoutClientOnlyConfirms) {
  // With no client held, the step skips the lookup altogether, so it needs no installed server in
  // order to confirm.
  const std::size_t lookupsBefore = lookups();

  EXPECT_TRUE(run(LifecycleStep::disconnectModule));

  EXPECT_EQ(lookups(), lookupsBefore);
  EXPECT_THAT(log.entries(), ElementsAre("confirm disconnectModule"));
}

TEST_F(ModuleSteps, DestroyingAConnectedModuleReleasesTheClientWithoutUnregisteringIt) {
  std::shared_ptr<ITransitionActionClient> kept;
  EXPECT_CALL(*server, registerClient(_))
      .WillOnce(
          [&kept](std::shared_ptr<ITransitionActionClient> client) { kept = std::move(client); });
  ASSERT_TRUE(run(LifecycleStep::connectModule));

  module.reset();

  // `kept` plays the part of a server's reference; a count of 1 makes it the sole owner. An
  // unregistration would have failed the strict mock.
  EXPECT_EQ(kept.use_count(), 1) << "the module dropped its reference";
  auto* client = dynamic_cast<AConfigureActionClient*>(kept.get());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(ModulePeer::hasActionServer(*client)) << "the client is not closed";
}

// The base's behaviour: each step confirms itself and calls nothing.
class OtherSteps : public ModuleSteps, public ::testing::WithParamInterface<LifecycleStep> {};

TEST_P(OtherSteps, AreTheBasesOwn) {
  const std::size_t lookupsBefore = lookups();

  EXPECT_TRUE(run(GetParam()));

  EXPECT_EQ(lookups(), lookupsBefore);
  EXPECT_EQ(current(), nullptr);
  EXPECT_THAT(log.entries(),
              ElementsAre(std::string("confirm ") + qel::platform::stepName(GetParam())));
}

// connectModule and disconnectModule are left out because the module gives them work of its own.
// The step names become test name suffixes, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Base, OtherSteps,
    ::testing::Values(LifecycleStep::initModule, LifecycleStep::infraRegisterModule,
                      LifecycleStep::registerModule, LifecycleStep::recoverInternalModule,
                      LifecycleStep::recoverSynchronizeModule, LifecycleStep::recoverCleanupModule,
                      LifecycleStep::startupExternalModule, LifecycleStep::prepareModule,
                      LifecycleStep::startModule, LifecycleStep::stopModule,
                      LifecycleStep::infraStopModule, LifecycleStep::terminateModule),
    [](const auto& info) { return std::string(qel::platform::stepName(info.param)); });

// A connect step that fails after a first, successful one.
enum class ConnectFailure { constructClient, initialize, connector, registerClient };

struct ConnectFailureRow {
  const char* name;
  ConnectFailure failure;
  // What the failed step leaves in `client`.
  bool holdsNewClient;
  // Checked only when `holdsNewClient` is true; in the row that keeps the first client it has no
  // effect.
  bool newClientInitialised;
  // Whether the failed step looked the server up.
  bool lookedUp;
};

void PrintTo(const ConnectFailureRow& row, std::ostream* out) { *out << row.name; }

class ConnectFails : public ModuleSteps, public ::testing::WithParamInterface<ConnectFailureRow> {
 protected:
  // Makes the next connect step fail as `failure` says.
  void arrange(ConnectFailure failure) {
    // The cases follow the order of the step's work: create the client, initialise it, look the
    // server up, register. The later the failure, the more is left done.
    switch (failure) {
      case ConnectFailure::constructClient: {
        auto failing = std::make_shared<MockObjectFactory>();
        EXPECT_CALL(*failing, createActiveObject())
            .WillOnce(
                []() -> std::shared_ptr<IActiveObject> { throw std::runtime_error("no thread"); });
        // Stands in for the fixture's factory until the test calls `install` again.
        qel::platform::setObjectFactory(failing);
        return;
      }
      case ConnectFailure::initialize:
        EXPECT_CALL(*engineInfo, getActionServer(_))
            .WillOnce([](const std::string&) -> std::shared_ptr<IActionServer> {
              throw std::runtime_error("no such action");
            });
        return;
      case ConnectFailure::connector:
        // With the slot empty the lookup itself throws, yet it is still counted, which is why this
        // row has `lookedUp` set.
        qel::platform::setTransitionActionServer(nullptr);
        return;
      case ConnectFailure::registerClient:
        EXPECT_CALL(*server, registerClient(_))
            .WillOnce([](const std::shared_ptr<ITransitionActionClient>&) {
              throw std::runtime_error("server refuses");
            });
        return;
    }
  }
};

TEST_P(ConnectFails, LeavesTheFailureTablesStateAndALaterDisconnectRunsFully) {
  const ConnectFailureRow& row = GetParam();
  connect();
  // Weak, so that the test does not keep the first client alive. If the step replaced it, `lock()`
  // may give null, which still differs from `current()`, asserted non-null before the comparison.
  std::weak_ptr<AConfigureActionClient> first = current();
  arrange(row.failure);
  const std::size_t lookupsBefore = lookups();
  const std::size_t mark = log.entries().size();

  EXPECT_THROW(run(LifecycleStep::connectModule), std::runtime_error);

  EXPECT_THAT(entriesSince(mark), Not(Contains(StartsWith("confirm"))))
      << "a connect step that failed confirmed";

  ASSERT_NE(current(), nullptr);
  EXPECT_EQ(current() != first.lock(), row.holdsNewClient);
  if (row.holdsNewClient) {
    EXPECT_EQ(ModulePeer::hasActionServer(*current()), row.newClientInitialised);
  }
  EXPECT_EQ(lookups() - lookupsBefore, row.lookedUp ? 1U : 0U);
  install();
  // One reference is the fixture's and one the connector's, put back by `install`. A third would
  // be a copy kept by the failed step.
  EXPECT_EQ(server.use_count(), 2) << "the server reference was released";

  // The held client is unregistered even if it was never registered, as in the Initialize row,
  // where the step threw before reaching the server.
  EXPECT_CALL(*server, unregisterClient(PointsTo(current().get())));
  const std::weak_ptr<AConfigureActionClient> held = current();
  EXPECT_TRUE(run(LifecycleStep::disconnectModule));
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(held.expired());
}

// Reading one row: "Initialize" has true, false, false, so the test expects a client other than
// the first, without an action server, and a lookup difference of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFails,
    ::testing::Values(
        ConnectFailureRow{"ConstructingTheClient", ConnectFailure::constructClient, false, false,
                          false},
        ConnectFailureRow{"Initialize", ConnectFailure::initialize, true, false, false},
        ConnectFailureRow{"GetTransitionActionServer", ConnectFailure::connector, true, true, true},
        ConnectFailureRow{"RegisterClient", ConnectFailure::registerClient, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A disconnect step whose connector or unregisterClient fails.
class DisconnectFails : public ModuleSteps, public ::testing::WithParamInterface<bool> {};

// Unregistering comes before closing, so a throw from the lookup or from the server leaves the
// client untouched and still held by the module.
TEST_P(DisconnectFails, LeavesTheClientHeldAndOpen) {
  const bool connectorFails = GetParam();
  connect();
  const std::weak_ptr<AConfigureActionClient> held = current();
  if (connectorFails) {
    qel::platform::setTransitionActionServer(nullptr);
  } else {
    EXPECT_CALL(*server, unregisterClient(_))
        .WillOnce([](const std::shared_ptr<ITransitionActionClient>&) {
          throw std::runtime_error("server refuses");
        });
  }

  const std::size_t mark = log.entries().size();

  EXPECT_THROW(run(LifecycleStep::disconnectModule), std::runtime_error);

  EXPECT_THAT(entriesSince(mark), Not(Contains(StartsWith("confirm"))))
      << "a disconnect step that failed confirmed";
  EXPECT_EQ(current(), held.lock());
  EXPECT_TRUE(ModulePeer::hasActionServer(*current())) << "not closed";
  // In the connector case this puts `server` back into the slot; without it the count there would
  // be 1 and not 2.
  install();
  EXPECT_EQ(server.use_count(), 2) << "the server reference was released";
}

INSTANTIATE_TEST_SUITE_P(Table, DisconnectFails, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "GetTransitionActionServer" : "UnregisterClient");
});

}  // namespace
}  // namespace jeq::test
