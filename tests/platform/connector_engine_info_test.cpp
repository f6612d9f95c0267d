/*
 * Checks two process-wide slots, one for the transition-action server and one for the
 * engine-information interface. For both, a test installs a shared object, fetches it through a
 * static entry point and compares identity. Calls through that entry point are counted while the
 * plain accessors are not, and an empty slot makes it throw an error that names the setter to
 * call. The fixtures empty the slot after each test, so nothing installed carries over.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"

namespace qel::platform {
namespace {

using qel::dvcprx::jeq::Connector;
using qel::dvcprx::jeq::ITransitionActionClient;
using qel::dvcprx::jeq::ITransitionActionServer;
using qel::iface::eii::IActionServer;
using qel::iface::eii::IEngineInformationInterface;
using ::testing::HasSubstr;

// Does nothing on purpose: the tests look only at its identity and lifetime.
struct NullServer : ITransitionActionServer {
  void registerClient(std::shared_ptr<ITransitionActionClient> /*client*/) override {}
  void unregisterClient(std::shared_ptr<ITransitionActionClient> /*client*/) override {}
};

struct NullEngineInfo : IEngineInformationInterface {
  std::shared_ptr<IActionServer> getActionServer(const std::string& /*name*/) override {
    return nullptr;
  }
};

class ConnectorTest : public ::testing::Test {
 protected:
  void TearDown() override { setTransitionActionServer(nullptr); }
};

TEST_F(ConnectorTest, ReturnsTheInstalledServerAndCountsLookups) {
  auto server = std::make_shared<NullServer>();
  setTransitionActionServer(server);
  // The count may already include lookups of earlier tests, so only its growth is compared.
  const std::size_t before = transitionActionServerLookups();

  EXPECT_EQ(Connector::getTransitionActionServer(), server);
  EXPECT_EQ(Connector::getTransitionActionServer(), server);
  EXPECT_EQ(transitionActionServer(), server);
  // The two calls of Connector::getTransitionActionServer add 2; the transitionActionServer call
  // after them adds nothing.
  EXPECT_EQ(transitionActionServerLookups(), before + 2);

  const std::weak_ptr<ITransitionActionServer> watch = server;
  // With the test's own reference dropped, the slot holds the last one, so watch expires only if
  // clearing really releases it.
  server.reset();
  setTransitionActionServer(nullptr);
  EXPECT_TRUE(watch.expired()) << "clearing kept a reference to the old server";
}

TEST_F(ConnectorTest, ThrowsASayingErrorWithoutAServer) {
  setTransitionActionServer(nullptr);
  const std::size_t before = transitionActionServerLookups();
  try {
    Connector::getTransitionActionServer();
    // FAIL returns from the test without throwing, so the handler below runs only for an exception
    // from the lookup.
    FAIL() << "no exception without a server";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no transition-action server is installed"));
    EXPECT_THAT(e.what(), HasSubstr("setTransitionActionServer"));
  }
  // A lookup that throws is counted like one that succeeds.
  EXPECT_EQ(transitionActionServerLookups(), before + 1);
  EXPECT_EQ(transitionActionServer(), nullptr);
}

class EngineInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { setEngineInformation(nullptr); }
};

TEST_F(EngineInfoTest, ReturnsTheInstalledInterfaceAndCountsConnects) {
  auto engineInfo = std::make_shared<NullEngineInfo>();
  setEngineInformation(engineInfo);
  const std::size_t before = engineInformationConnects();

  EXPECT_EQ(IEngineInformationInterface::Connect(), engineInfo);
  EXPECT_EQ(engineInformation(), engineInfo);
  // Connect adds 1; reading the slot through engineInformation leaves the count alone.
  EXPECT_EQ(engineInformationConnects(), before + 1);

  const std::weak_ptr<IEngineInformationInterface> watch = engineInfo;
  engineInfo.reset();
  setEngineInformation(nullptr);
  EXPECT_TRUE(watch.expired()) << "clearing kept a reference to the old interface";
}

TEST_F(EngineInfoTest, ThrowsASayingErrorWithoutAnInterface) {
  setEngineInformation(nullptr);
  const std::size_t before = engineInformationConnects();
  try {
    IEngineInformationInterface::Connect();
    FAIL() << "no exception without an interface";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no engine-information interface is installed"));
    EXPECT_THAT(e.what(), HasSubstr("setEngineInformation"));
  }
  EXPECT_EQ(engineInformationConnects(), before + 1);
}

}  // namespace
}  // namespace qel::platform
