// The loadable library libjeq_ta_configure.so as the host meets it: its
// dynamic symbol table, its entry point and its single module instance.
#include <dlfcn.h>

#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jeq/test/call_log.h"
#include "jeq/test/fake_action_server.h"
#include "jeq/test/mocks.h"
#include "jeq/test/queued_active_objects.h"
#include "jeq/test/reporter.h"
#include "jeq/test/waits.h"
#include "qel/iface/kul2/Kul2Entry.h"
#include "qel/iface/kul2/Module.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"

namespace jeq::test {
namespace {

using qel::dvcprx::jeq::ITransitionActionClient;
using qel::iface::eii::IServerDoneNotification;
using qel::iface::kul2::GetKul2ModuleFunction;
using qel::iface::kul2::IModule;
using qel::iface::kul2::Module;
using qel::platform::LifecycleStep;
using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::StrictMock;

constexpr const char* kLibraryPath = JEQ_TA_CONFIGURE_PATH;
// Must match the name the library registers its module under, since the entry point answers null
// for an unknown name and SetUp would then fail.
constexpr const char* kModuleName = "JEQ_TA_CONFIGURE Module";

// The dynamic loader's last error on this thread, or "".
std::string lastDlError() {
  // glibc keeps dlerror's state per thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* error = dlerror();
  // dlerror answers null when nothing has failed since its last call, and a std::string must not
  // be built from null. Reading the error also clears it.
  return error != nullptr ? error : "";
}

// The names of the dynamic symbols that the library defines.
std::vector<std::string> exportedDefinitions() {
  const std::string command =
      std::string("'") + JEQ_NM_PATH + "' -D --defined-only '" + kLibraryPath + "'";
  // popen starts a shell, so it can succeed even when the tool itself cannot run; that failure
  // shows only in the exit status pclose returns.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::vector<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address;
    std::string type;
    std::string name;
    // A line such as "0000000000001139 T GetKul2Module" yields GetKul2Module. Lines with fewer
    // than three fields are skipped.
    if (fields >> address >> type >> name) {
      names.push_back(name);
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command << " failed";
  return names;
}

TEST(ModuleLibrarySymbols, OnlyGetKul2ModuleIsExported) {
  // ElementsAre demands exactly this one entry, so any further symbol that becomes visible fails
  // the test.
  EXPECT_THAT(exportedDefinitions(), ElementsAre("GetKul2Module"));
}

// Loads the library in SetUp and unloads it in TearDown, with the fixture's
// fakes installed. A test must drop every object that the library made
// before the library goes.
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The action reads the actionServer member at each call, so it follows a test that resets the
    // pointer.
    ON_CALL(*engineInfo, getActionServer(_)).WillByDefault([this](const std::string&) {
      return actionServer;
    });
    qel::platform::setEngineInformation(engineInfo);
    qel::platform::setTransitionActionServer(server);
    // Both counts are taken before dlopen, because the library's static initialisers run inside it
    // and their lookups must show up as a difference.
    lookupsBeforeLoad = qel::platform::transitionActionServerLookups();
    connectsBeforeLoad = qel::platform::engineInformationConnects();
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope, so the entry point is reached through this
    // handle.
    library = dlopen(kLibraryPath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << lastDlError();
    entry = reinterpret_cast<GetKul2ModuleFunction>(
        dlsym(library, qel::iface::kul2::kGetKul2ModuleSymbol));
    ASSERT_NE(entry, nullptr) << lastDlError();
    handle = entry(kModuleName);
    ASSERT_NE(handle, nullptr);
  }

  void TearDown() override {
    // Runs even when SetUp failed halfway or the test has already unloaded; unload returns at once
    // when library is null.
    unload();
    qel::platform::setTransitionActionServer(nullptr);
    qel::platform::setEngineInformation(nullptr);
    qel::platform::setObjectFactory(nullptr);
  }

  // Unloads the library once no active object can run its code any more,
  // and checks that it is really gone.
  void unload() {
    if (library == nullptr) {
      return;
    }
    // Must come before dlclose: a thread still executing the library's code would crash once that
    // code is unmapped.
    EXPECT_TRUE(qel::platform::waitForNoActiveObjects(kWaitLimit));
    EXPECT_EQ(dlclose(library), 0) << lastDlError();
    library = nullptr;
    handle = nullptr;
    // dlclose can succeed and yet leave the library mapped. RTLD_NOLOAD loads nothing and answers
    // a handle only if the library is still resident.
    EXPECT_EQ(dlopen(kLibraryPath, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed";
  }

  // Declared before the fakes, which are given its address, so that it is destroyed after them.
  CallLog log;
  std::shared_ptr<FakeActionServer> actionServer = std::make_shared<FakeActionServer>(&log);
  std::shared_ptr<NiceMock<MockEngineInfo>> engineInfo =
      std::make_shared<NiceMock<MockEngineInfo>>(&log);
  std::shared_ptr<StrictMock<MockTransitionActionServer>> server =
      std::make_shared<StrictMock<MockTransitionActionServer>>();
  std::size_t lookupsBeforeLoad = 0;
  std::size_t connectsBeforeLoad = 0;
  void* library = nullptr;
  GetKul2ModuleFunction entry = nullptr;
  IModule* handle = nullptr;
};

TEST_F(LoadedModule, LoadingOnlyMakesTheModuleKnown) {
  EXPECT_THAT(qel::platform::knownModules(), Contains(kModuleName));
  EXPECT_EQ(qel::platform::transitionActionServerLookups(), lookupsBeforeLoad);
  EXPECT_EQ(qel::platform::engineInformationConnects(), connectsBeforeLoad);
  EXPECT_EQ(qel::platform::liveActiveObjects(), 0U) << "no client exists yet";
}

TEST_F(LoadedModule, GetKul2ModulePassesTheNameToTheFramework) {
  // A module made by the test itself; finding it through the library's entry point shows that the
  // lookup goes to the shared framework and not just to the library's own instance.
  const Module another("Another Module");

  EXPECT_EQ(entry(kModuleName), Module::GetModule(kModuleName));
  EXPECT_EQ(handle->name(), kModuleName);
  EXPECT_EQ(entry("Another Module"), Module::GetModule("Another Module"));
  EXPECT_NE(entry("Another Module"), nullptr);
  EXPECT_NE(entry("Another Module"), handle);
  EXPECT_EQ(entry("No Such Module"), nullptr);
}

TEST_F(LoadedModule, ConnectRunRoadsAndDisconnectThroughTheHandle) {
  std::shared_ptr<ITransitionActionClient> client;
  EXPECT_CALL(*server, registerClient(_))
      .WillOnce([&client](std::shared_ptr<ITransitionActionClient> registered) {
        // This strong reference has to be gone before TearDown unloads the library; the
        // unregisterClient action below drops it.
        client = std::move(registered);
      });
  ASSERT_TRUE(handle->runStep(LifecycleStep::connectModule));
  ASSERT_NE(client, nullptr);
  auto reporter = std::make_unique<Reporter>();
  // Kept notifications would be objects of the library that outlive it in the fixture's fake.
  actionServer->keepNotifications = false;
  // Holds the local reporter by reference, so no start may arrive after reporter.reset() below.
  actionServer->startHook = [&reporter](const std::shared_ptr<IServerDoneNotification>& n) {
    reporter->report(n);
  };
  actionServer->stopHook = [](const std::shared_ptr<IServerDoneNotification>& n) {
    n->serverDone();
  };

  // State 3 evaluates true until its action has run, then false, and true again once
  // stateChanged(7) has reported another state.
  EXPECT_TRUE(client->evaluateState(3));
  std::promise<bool> ran;
  client->performAction(3, [&ran] { ran.set_value(qel::platform::onActiveObjectThread()); });
  auto onActiveObject = ran.get_future();
  ASSERT_TRUE(ready(onActiveObject));
  EXPECT_TRUE(onActiveObject.get());
  EXPECT_FALSE(client->evaluateState(3));
  client->stateChanged(7);
  EXPECT_TRUE(client->evaluateState(3));
  // Joins the reporting thread, so it cannot still hold or be calling a notification while the
  // module disconnects.
  reporter.reset();

  // PointsTo compares the raw address, so the expectation itself does not keep the client alive.
  EXPECT_CALL(*server, unregisterClient(PointsTo(client.get())))
      .WillOnce([&client](const std::shared_ptr<ITransitionActionClient>&) { client.reset(); });
  EXPECT_TRUE(handle->runStep(LifecycleStep::disconnectModule));
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(actionServer->startCalls(), 1U);
  EXPECT_EQ(actionServer->stopCalls(), 1U);
}

TEST_F(LoadedModule, UnloadingWhileConnectedReleasesTheClientWithoutUnregistering) {
  qel::platform::setObjectFactory(std::make_shared<FakeObjectFactory>(&log));
  // With no action set, the mock keeps no reference to the client. As a strict mock it also fails
  // the test if unregisterClient is called during the unload.
  EXPECT_CALL(*server, registerClient(_));
  ASSERT_TRUE(handle->runStep(LifecycleStep::connectModule));
  // The test gives up its own references, so whatever survives until the unload is held from the
  // library's side.
  qel::platform::setEngineInformation(nullptr);
  engineInfo.reset();
  actionServer.reset();

  unload();

  // The engine information was let go first above but is logged after the action server, so the
  // connected client must have held it until the unload.
  EXPECT_THAT(log.entries(), ElementsAre("createActiveObject", "actionServer released",
                                         "engineInfo released", "activeObject released"));
}

}  // namespace
}  // namespace jeq::test
