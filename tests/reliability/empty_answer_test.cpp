// The platform's entry points answering an empty pointer, as an integrator's
// platform may: the active-object framework's GetObjectFactory and its
// factory's createActiveObject, the engine-information service's Connect in
// the connect step, the transition-action connector in the connect and in the
// disconnect step. Each step must fail with the module's own one-line error
// before it uses the empty pointer, confirm nothing, register or unregister
// nothing, and succeed once the platform answers again.
//
// Everything runs on the test's thread, over the fault sweep's fakes and
// entry points (jeq/reliability/fault_entry_points.h).
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "configure_action.h"
#include "configure_action_module.h"
#include "jeq/reliability/fake_platform.h"
#include "jeq/reliability/fault_entry_points.h"
#include "jeq/test/module_peer.h"
#include "qel/platform/module_framework.h"

namespace jeq::reliability {
namespace {

using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ModulePeer;
using qel::platform::LifecycleStep;

struct EmptyAnswerCase {
  const char* name;
  // The entry point that answers empty, and the step in which it does.
  OutsideCall call;
  LifecycleStep step;
  // The whole what() of the step's std::runtime_error.
  const char* error;
};

void PrintTo(const EmptyAnswerCase& c, std::ostream* out) { *out << c.name; }

const EmptyAnswerCase kEmptyAnswerCases[] = {
    {"ObjectFactoryInConnect", OutsideCall::getObjectFactory, LifecycleStep::connectModule,
     "ActiveService::ActiveService: the active-object framework returned no object factory; "
     "check that the framework is running, then connect the module again"},
    {"ActiveObjectInConnect", OutsideCall::createActiveObject, LifecycleStep::connectModule,
     "ActiveService::ActiveService: the active-object framework returned no active object; "
     "check that the framework is running, then connect the module again"},
    {"EngineInformationInConnect", OutsideCall::connect, LifecycleStep::connectModule,
     "AConfigureActionClient::initialize: the engine-information service returned no interface; "
     "check that the service is running, then connect the module again"},
    {"ConnectorInConnect", OutsideCall::getTransitionActionServer, LifecycleStep::connectModule,
     "ConfigureActionModule::connectModule: the transition-action connector returned no server; "
     "start the transition-action server before running this step"},
    {"ConnectorInDisconnect", OutsideCall::getTransitionActionServer,
     LifecycleStep::disconnectModule,
     "ConfigureActionModule::disconnectModule: the transition-action connector returned no "
     "server; start the transition-action server before running this step"},
};

// A module over a fresh set of fakes, with every confirmation counted.
class EmptyAnswer : public ::testing::TestWithParam<EmptyAnswerCase> {
 protected:
  void SetUp() override {
    handle_ = qel::iface::kul2::Module::GetModule(ConfigureActionModule::kName);
    ASSERT_NE(handle_, nullptr);
  }

  // What `step` throws as a std::runtime_error, or a note that it threw none.
  std::string runtimeErrorOf(LifecycleStep step) {
    try {
      handle_->runStep(step);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(no std::runtime_error)";
  }

  FakePlatform fakes_{false};
  FaultStage stage_{fakes_, [this](const qel::platform::Confirmation&) { ++confirmations_; }};
  ConfigureActionModule module_;
  qel::iface::kul2::IModule* handle_ = nullptr;
  int confirmations_ = 0;
};

TEST_P(EmptyAnswer, TheStepFailsWithTheModulesErrorAndConfirmsNothing) {
  const EmptyAnswerCase& c = GetParam();
  if (c.step == LifecycleStep::disconnectModule) {
    ASSERT_TRUE(handle_->runStep(LifecycleStep::connectModule));
  }
  const std::weak_ptr<AConfigureActionClient> before = ModulePeer::client(module_);
  const int confirmationsBefore = confirmations_;
  fakes_.gate->answerEmptyNext(c.call);

  EXPECT_EQ(runtimeErrorOf(c.step), c.error);

  EXPECT_EQ(confirmations_, confirmationsBefore) << "a step that failed confirmed itself";
  EXPECT_FALSE(fakes_.gate->emptyArmed(c.call)) << "the step never asked for " << callName(c.call);
  if (c.step == LifecycleStep::connectModule) {
    EXPECT_EQ(fakes_.server->registeredCount(), 0U) << "a client was registered";
    EXPECT_EQ(fakes_.gate->entered(OutsideCall::registerClient), 0);
  } else {
    EXPECT_EQ(ModulePeer::client(module_), before.lock()) << "the module let its client go";
    EXPECT_EQ(fakes_.server->registeredCount(), 1U) << "the client was unregistered";
    EXPECT_EQ(fakes_.gate->entered(OutsideCall::unregisterClient), 0);
    EXPECT_TRUE(ModulePeer::hasActionServer(*ModulePeer::client(module_)))
        << "the client was closed";
  }
  if (c.call == OutsideCall::connect) {
    EXPECT_EQ(fakes_.gate->entered(OutsideCall::getActionServer), 0);
  }

  // Once the platform answers again, the same step succeeds.
  EXPECT_TRUE(handle_->runStep(c.step));
  EXPECT_EQ(fakes_.server->registeredCount(), c.step == LifecycleStep::connectModule ? 1U : 0U);
  EXPECT_TRUE(handle_->runStep(LifecycleStep::disconnectModule));
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, EmptyAnswer, ::testing::ValuesIn(kEmptyAnswerCases),
                         [](const ::testing::TestParamInfo<EmptyAnswerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jeq::reliability
