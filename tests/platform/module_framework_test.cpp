/*
 * Tests the module registry and the running of lifecycle steps through the handle that
 * Module::GetModule finds by name. Constructing a module registers it and destroying it takes it
 * out again; runStep on its handle answers whether that step was confirmed while it ran.
 * TestModule supplies a connectModule that confirms, stays silent, confirms another step or
 * throws. The registry, the duplicate count and the confirmation observer outlive a single test,
 * so the tests use distinct names, compare the duplicate count with an earlier reading and clear
 * the observer.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jeq/test/trace_capture.h"
#include "qel/iface/kul2/Module.h"
#include "qel/platform/module_framework.h"

namespace qel::platform {
namespace {

using qel::iface::kul2::IModule;
using qel::iface::kul2::Module;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the test module's connectModule does.
enum class ConnectDoes {
  confirm,
  nothing,
  // Confirms a step other than the running one, which leaves connectModule unconfirmed and counts
  // as stray.
  confirmDisconnect,
  callBase,
  // Confirming before the throw shows that a confirmation already given does not hide the
  // exception.
  confirmThenThrow,
};

// Overrides connectModule alone, so its other steps run the base versions, which confirm
// themselves.
class TestModule : public Module {
 public:
  TestModule(const std::string& name, ConnectDoes connect) : Module(name), connect_(connect) {}

  void connectModule() override {
    // Counted before the switch, so a call that ends in the throw is counted too.
    ++connectCalls;
    switch (connect_) {
      case ConnectDoes::confirm:
        confirmConnectModule();
        return;
      case ConnectDoes::nothing:
        return;
      case ConnectDoes::confirmDisconnect:
        confirmDisconnectModule();
        return;
      case ConnectDoes::callBase:
        // The base version confirms the step, so this override needs no confirmation of its own.
        Module::connectModule();
        return;
      case ConnectDoes::confirmThenThrow:
        confirmConnectModule();
        throw std::runtime_error("connect failed");
    }
  }

  int connectCalls = 0;

 private:
  const ConnectDoes connect_;
};

TEST(ModuleRegistry, KnowsAModuleOnlyWhileItExists) {
  const std::string name = "registry test Module";
  EXPECT_EQ(Module::GetModule(name), nullptr);
  {
    Module module(name);
    IModule* handle = Module::GetModule(name);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->name(), name);
    EXPECT_THAT(knownModules(), Contains(name));
    // One trailing space is enough to miss: the lookup takes the whole name, neither trimmed nor
    // matched by prefix.
    EXPECT_EQ(Module::GetModule("registry test Module "), nullptr);
    EXPECT_EQ(Module::GetModule(""), nullptr);
  }
  // The module's destructor ran at the end of the block above, and that alone must have removed
  // the entry.
  EXPECT_EQ(Module::GetModule(name), nullptr);
  EXPECT_THAT(knownModules(), Not(Contains(name)));
}

TEST(ModuleRegistry, ListsModulesInRegistrationOrder) {
  // B is built before A, so a list sorted by name would fail the test.
  Module second("order B");
  Module first("order A");
  std::vector<std::string> known = knownModules();
  // Other modules may be registered in the same process. Only names that begin with "order " are
  // kept: rfind with position 0 can match nowhere but at the start.
  known.erase(std::remove_if(known.begin(), known.end(),
                             [](const std::string& n) { return n.rfind("order ", 0) != 0; }),
              known.end());
  EXPECT_THAT(known, ElementsAre("order B", "order A"));
}

TEST(ModuleRegistry, KeepsTheFirstOfTwoModulesWithOneName) {
  // In place before the second module is built, because that construction is what gets traced.
  jeq::test::TraceCapture capture;
  const std::string name = "duplicate Module";
  const std::size_t duplicatesBefore = duplicateRegistrations();

  TestModule first(name, ConnectDoes::confirm);
  // Taken while only the first module exists, so the later comparisons prove that the name still
  // leads to it.
  IModule* handle = Module::GetModule(name);
  ASSERT_NE(handle, nullptr);
  {
    TestModule second(name, ConnectDoes::confirm);
    EXPECT_EQ(duplicateRegistrations(), duplicatesBefore + 1);
    EXPECT_EQ(Module::GetModule(name), handle);
    // Running a step shows which object is behind the handle: the first module's count becomes 1
    // and the second's stays 0.
    EXPECT_TRUE(handle->runStep(LifecycleStep::connectModule));
    EXPECT_EQ(first.connectCalls, 1);
    EXPECT_EQ(second.connectCalls, 0);
  }
  EXPECT_EQ(Module::GetModule(name), handle) << "the refused module's destructor unregistered";

  const std::vector<TraceRecord> clashes = capture.matching("KUL2", name);
  ASSERT_EQ(clashes.size(), 1U) << "the clash is traced even at trace level 0";
  EXPECT_THAT(clashes.front().message, HasSubstr("already"));
}

TEST(ModuleLifecycle, BaseStepsConfirmThemselves) {
  Module module("base steps Module");
  IModule* handle = Module::GetModule("base steps Module");
  ASSERT_NE(handle, nullptr);
  for (const LifecycleStep step : lifecycleOrder()) {
    SCOPED_TRACE(stepName(step));
    EXPECT_TRUE(handle->runStep(step));
  }
  // Zero strays means that each base confirmation arrived while its own step was running.
  EXPECT_EQ(handle->strayConfirmations(), 0U);
}

// Pins both the sequence and the spelling of the step names; a step added, moved or renamed has to
// be changed here as well.
TEST(ModuleLifecycle, OrderIsTheFrameworksOrder) {
  std::vector<std::string> names;
  for (const LifecycleStep step : lifecycleOrder()) {
    names.emplace_back(stepName(step));
  }
  EXPECT_THAT(
      names,
      ElementsAre("initModule", "infraRegisterModule", "registerModule", "connectModule",
                  "recoverInternalModule", "recoverSynchronizeModule", "recoverCleanupModule",
                  "startupExternalModule", "prepareModule", "startModule", "stopModule",
                  "infraStopModule", "disconnectModule", "terminateModule"));
}

struct ConnectCase {
  const char* label;
  ConnectDoes connect;
  bool confirmed;
  // Confirmations that did not match the running step.
  std::size_t stray;
};

// Lets a failure show the label instead of the raw bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.label; }

class DerivedConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(DerivedConnect, IsConfirmedOnlyByItsOwnConfirmation) {
  const ConnectCase& c = GetParam();
  TestModule module(std::string("derived connect ") + c.label, c.connect);
  IModule* handle = Module::GetModule(std::string("derived connect ") + c.label);
  ASSERT_NE(handle, nullptr);

  EXPECT_EQ(handle->runStep(LifecycleStep::connectModule), c.confirmed);
  EXPECT_EQ(module.connectCalls, 1) << "the override did not run";
  EXPECT_EQ(handle->strayConfirmations(), c.stray);
  // An unconfirmed connectModule does not block later steps: the base disconnectModule still runs
  // and is confirmed.
  EXPECT_TRUE(handle->runStep(LifecycleStep::disconnectModule));
}

// The labels become test names, so they may hold only letters and digits. In "wrongStep",
// connectModule runs but disconnectModule is confirmed: runStep answers false and one stray is
// counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedConnect,
    ::testing::Values(ConnectCase{"confirms", ConnectDoes::confirm, true, 0},
                      ConnectCase{"silent", ConnectDoes::nothing, false, 0},
                      ConnectCase{"wrongStep", ConnectDoes::confirmDisconnect, false, 1},
                      ConnectCase{"callsBase", ConnectDoes::callBase, true, 0}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.label; });

TEST(ModuleLifecycle, ConfirmationOutsideItsStepIsIgnored) {
  TestModule module("outside Module", ConnectDoes::nothing);
  IModule* handle = Module::GetModule("outside Module");
  ASSERT_NE(handle, nullptr);

  module.confirmConnectModule();
  EXPECT_EQ(handle->strayConfirmations(), 1U);
  EXPECT_FALSE(handle->runStep(LifecycleStep::connectModule))
      << "a confirmation made before the step counted for it";

  ASSERT_TRUE(handle->runStep(LifecycleStep::disconnectModule));
  // The step has already returned, so even a confirmation of the step run last is late and raises
  // the count from 1 to 2.
  module.confirmDisconnectModule();
  EXPECT_EQ(handle->strayConfirmations(), 2U);
}

TEST(ModuleLifecycle, ExceptionFromAStepReachesTheCallerUnconfirmed) {
  TestModule module("throwing Module", ConnectDoes::confirmThenThrow);
  IModule* handle = Module::GetModule("throwing Module");
  ASSERT_NE(handle, nullptr);

  EXPECT_THROW(handle->runStep(LifecycleStep::connectModule), std::runtime_error);
  // If the throw had left connectModule marked as running, this confirmation would match it and
  // the count would stay 0.
  module.confirmConnectModule();
  EXPECT_EQ(handle->strayConfirmations(), 1U) << "the failed step was still treated as running";
  EXPECT_TRUE(handle->runStep(LifecycleStep::initModule));
}

// Every confirmation reaches the observer with the step running at that
// moment, also one made by a step that then throws and one made between steps.
TEST(ModuleLifecycle, ObserverSeesEveryConfirmationWithTheRunningStep) {
  struct Seen {
    std::string module;
    LifecycleStep confirmed;
    // Empty when the confirmation came between steps.
    std::optional<LifecycleStep> running;
  };
  std::vector<Seen> seen;
  setConfirmationObserver([&seen](const Confirmation& c) {
    // The module name is copied into a string of its own, so the entry stays usable after the
    // callback returns.
    seen.push_back({std::string(c.module), c.confirmed, c.running});
  });
  {
    TestModule module("observed Module", ConnectDoes::confirmThenThrow);
    IModule* handle = Module::GetModule("observed Module");
    ASSERT_NE(handle, nullptr);

    EXPECT_THROW(handle->runStep(LifecycleStep::connectModule), std::runtime_error);
    module.confirmDisconnectModule();
    // TestModule does not override initModule, so the base version makes the third confirmation.
    EXPECT_TRUE(handle->runStep(LifecycleStep::initModule));
  }
  // Replaces the observer before the vector that its lambda refers to goes out of scope.
  setConfirmationObserver({});

  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].module, "observed Module");
  EXPECT_EQ(seen[0].confirmed, LifecycleStep::connectModule);
  EXPECT_EQ(seen[0].running, LifecycleStep::connectModule);
  EXPECT_EQ(seen[1].confirmed, LifecycleStep::disconnectModule);
  EXPECT_EQ(seen[1].running, std::nullopt);
  EXPECT_EQ(seen[2].confirmed, LifecycleStep::initModule);
  EXPECT_EQ(seen[2].running, LifecycleStep::initModule);
}

}  // namespace
}  // namespace qel::platform
