// ConfirmationCheck against the framework stand-in: a module of the test's
// own confirms as each case says while its connect step runs (or between
// steps), and the check must note each breach once, in its words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/iface/kul2/Module.h"
#include "qel/platform/module_framework.h"
#include "worker/confirmation_check.h"

namespace jeq::host {
namespace {

using qel::platform::LifecycleStep;

// The module's own name, the key for GetModule and the name the check watches by default; these
// have to agree for a breach to be noted.
constexpr const char* kName = "confirmation check test module";

// A module whose connect step does what the test says.
class ScriptedModule : public qel::iface::kul2::Module {
 public:
  ScriptedModule() : Module(kName) {}
  // Neither confirms nor calls the base, so any confirmation comes from the script alone.
  // `connect` must be set first, since calling an empty std::function throws.
  void connectModule() override { connect(*this); }

  std::function<void(ScriptedModule&)> connect;
};

// One module serves the whole test program, created at first use. Whatever script was set last
// stays in place, so each test sets its own before running the step.
ScriptedModule& theModule() {
  static ScriptedModule module;
  return module;
}

// Runs the connect step of the module as `connect` says, watched by a check
// of module `watched`; answers the breaches noted.
std::vector<std::string> connectWatched(const std::function<void(ScriptedModule&)>& connect,
                                        const std::string& watched = kName) {
  ConfirmationCheck check(watched, 1);
  // Also makes sure the module exists before it is looked up by name below.
  theModule().connect = connect;
  // Has to precede runStep, so that the check knows which step the confirmations belong to.
  check.beginStep(LifecycleStep::connectModule);
  // The result is left unused, as some cases never confirm and only the breaches matter here.
  qel::iface::kul2::Module::GetModule(kName)->runStep(LifecycleStep::connectModule);
  return check.takeBreaches();
}

struct ConfirmationCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::function<void(ScriptedModule&)> connect;
  std::vector<std::string> breaches;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would dump the bytes
// of the struct.
void PrintTo(const ConfirmationCase& c, std::ostream* out) { *out << c.name; }

class ConfirmationCheckTable : public ::testing::TestWithParam<ConfirmationCase> {};

TEST_P(ConfirmationCheckTable, NotesEachBreachOnceInItsWords) {
  EXPECT_EQ(connectWatched(GetParam().connect), GetParam().breaches);
}

const char* const kTwice = "connectModule was confirmed twice (cycle 1); confirm each step once";

// A step that is never confirmed is not a breach to this check, so that case expects an empty list
// just like the correct one.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConfirmationCheckTable,
    ::testing::Values(
        ConfirmationCase{"ConfirmedOnce", [](ScriptedModule& m) { m.confirmConnectModule(); }, {}},
        ConfirmationCase{"NeverConfirmed", [](ScriptedModule&) {}, {}},
        ConfirmationCase{"ConfirmedTwice",
                         [](ScriptedModule& m) {
                           m.confirmConnectModule();
                           m.confirmConnectModule();
                         },
                         {kTwice}},
        ConfirmationCase{"ConfirmedThreeTimesIsOneBreach",
                         [](ScriptedModule& m) {
                           m.confirmConnectModule();
                           m.confirmConnectModule();
                           // The third confirmation repeats a breach already noted, so the list
                           // still has one entry.
                           m.confirmConnectModule();
                         },
                         {kTwice}},
        ConfirmationCase{"DisconnectConfirmedDuringConnect",
                         [](ScriptedModule& m) {
                           m.confirmDisconnectModule();
                           // The proper confirmation follows the wrong one, so that the wrong one
                           // is the only breach.
                           m.confirmConnectModule();
                         },
                         {"confirmDisconnectModule was called during connectModule (cycle 1); a "
                          "module confirms only the step that runs, from inside it"}},
        ConfirmationCase{"BaseStepCalledDuringConnect",
                         [](ScriptedModule& m) {
                           // The qualified name skips virtual dispatch and runs the base's own
                           // step, which itself counts as a confirmation.
                           m.Module::startModule();
                           m.confirmConnectModule();
                         },
                         {"the base's Module::startModule() was called during connectModule "
                          "(cycle 1); a module confirms only the step that runs, from inside it"}}),
    [](const ::testing::TestParamInfo<ConfirmationCase>& info) { return info.param.name; });

TEST(ConfirmationCheck, AConfirmationBetweenStepsNamesTheStepBefore) {
  ConfirmationCheck check(kName, 2);
  theModule().connect = [](ScriptedModule& m) { m.confirmConnectModule(); };
  check.beginStep(LifecycleStep::connectModule);
  ASSERT_TRUE(qel::iface::kul2::Module::GetModule(kName)->runStep(LifecycleStep::connectModule));
  // The step has returned by now, so the check can only name the last one it was told of. The 2
  // given to the check above shows up as the cycle.
  theModule().confirmConnectModule();
  EXPECT_EQ(check.takeBreaches(),
            std::vector<std::string>{"confirmConnectModule was called between steps, after "
                                     "connectModule (cycle 2); a module confirms a step only "
                                     "from inside it, before the step returns"});
  // Taking the breaches also empties the list.
  EXPECT_TRUE(check.takeBreaches().empty()) << "a breach is told once";
}

TEST(ConfirmationCheck, WatchesOnlyItsOwnModule) {
  EXPECT_TRUE(connectWatched(
                  [](ScriptedModule& m) {
                    // The same double confirmation that is a breach in the table above; only the
                    // watched name differs.
                    m.confirmConnectModule();
                    m.confirmConnectModule();
                  },
                  "another module")
                  .empty());
}

TEST(ConfirmationCheck, AnUnconfirmedStepIsToldHowToConfirm) {
  // The advice depends on the step: startModule is confirmed by calling the base's version,
  // disconnectModule by a confirm function of its own.
  EXPECT_EQ(howToConfirm(LifecycleStep::startModule),
            "call the base's Module::startModule() from your override");
  EXPECT_EQ(howToConfirm(LifecycleStep::disconnectModule),
            "call confirmDisconnectModule() from inside disconnectModule");
}

}  // namespace
}  // namespace jeq::host
