// ClientFixture: the fixture of the client's tests, a fresh client over
// fakes installed in the platform stand-in (target jeq_test_fixtures). Also
// the interface names that the module's and the notification's tests use
// unqualified.
//
// Threads: the fixture belongs to the test's thread.
#ifndef JEQ_TEST_CLIENT_FIXTURE_H
#define JEQ_TEST_CLIENT_FIXTURE_H

#include <memory>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configure_action.h"
#include "jeq/test/fake_action_server.h"
#include "jeq/test/mocks.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/queued_active_objects.h"
#include "jeq/test/waits.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/trace.h"
#include "server_done_notification.h"

namespace jeq::test {

using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ITransitionActionClient;
using qel::dvcprx::jeq::ITransitionActionServer;
using qel::dvcprx::jeq::ModulePeer;
using qel::dvcprx::jeq::ServerDoneNotification;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;
using qel::iface::eii::IActionServer;
using qel::iface::eii::IEngineInformationInterface;
using qel::iface::eii::IServerDoneNotification;

// The concrete notification behind what the client handed to the server.
inline ServerDoneNotification& concrete(const std::shared_ptr<IServerDoneNotification>& n) {
  auto* notification = dynamic_cast<ServerDoneNotification*>(n.get());
  EXPECT_NE(notification, nullptr);
  return *notification;
}

// Reports every request that `actionServer` still holds and that is not yet
// spent, so that no notification keeps itself alive past the test.
inline void reportOutstanding(FakeActionServer& actionServer) {
  auto held = actionServer.takeStarts();
  for (auto& stop : actionServer.takeStops()) {
    held.push_back(std::move(stop));
  }
  for (const auto& notification : held) {
    if (concrete(notification).callback) {
      notification->serverDone();
    }
  }
}

// Installs a FakeObjectFactory, a MockEngineInfo answering with `server` and
// clears the platform again afterwards. Tests that want threaded active
// objects call useThreadedActiveObjects() before they make a client.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::platform::setObjectFactory(factory);
    qel::platform::setEngineInformation(engineInfo);
    ON_CALL(*engineInfo, getActionServer(::testing::_)).WillByDefault(::testing::Return(server));
  }

  void TearDown() override {
    reportOutstanding(*server);
    client.reset();
    qel::platform::setObjectFactory(nullptr);
    qel::platform::setEngineInformation(nullptr);
    qel::platform::setTraceLevel(0);
    EXPECT_TRUE(qel::platform::waitForNoActiveObjects(kWaitLimit));
  }

  void useThreadedActiveObjects() { qel::platform::setObjectFactory(nullptr); }

  // Makes and initialises `client`.
  void makeClient() {
    client = std::make_shared<AConfigureActionClient>();
    client->initialize();
  }

  // The fake active object the factory made last: the one of the client made
  // last, which keeps it alive.
  FakeActiveObject& activeObject() {
    const std::shared_ptr<FakeActiveObject> object =
        factory->created.at(factory->created.size() - 1).lock();
    EXPECT_NE(object, nullptr);
    return *object;
  }

  // Runs one configure request to its report, leaving `client` configured.
  void configure() {
    client->performAction(3, [] {});
    for (const auto& notification : server->takeStarts()) {
      notification->serverDone();
    }
    ASSERT_TRUE(ModulePeer::isConfigured(*client));
  }

  std::shared_ptr<FakeObjectFactory> factory = std::make_shared<FakeObjectFactory>();
  std::shared_ptr<FakeActionServer> server = std::make_shared<FakeActionServer>();
  std::shared_ptr<::testing::NiceMock<MockEngineInfo>> engineInfo =
      std::make_shared<::testing::NiceMock<MockEngineInfo>>();
  std::shared_ptr<AConfigureActionClient> client;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_CLIENT_FIXTURE_H
