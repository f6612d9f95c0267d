// Fault sweep over one whole life of the configure module: construct,
// connect, configure, reset, configure again, disconnect, unload.
//
// One sweep fails the n-th heap allocation that the scenario makes, for
// n = 1, 2, ... until the scenario makes fewer than n. The other fails each
// outside call of the scenario in turn. After each fault the test checks
// what the failed step left behind (client held or not, flag, confirmation,
// callback armed or not), finishes what the fault left open, checks that
// nothing leaked, and then runs the whole scenario once more without faults.
// Every confirmation is watched as it is made: a connect or disconnect step
// confirms once, inside itself, after its last outside call returned (and a
// disconnect after the client is gone), and a step that fails confirms
// nothing, even when the confirmation would be dropped by the framework.
//
// Everything runs on the test's thread: the fakes report and run
// completions only when the scenario tells them to.
#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/function.hpp>

#include "configure_action.h"
#include "configure_action_module.h"
#include "jeq/reliability/allocation_faults.h"
#include "jeq/reliability/fake_platform.h"
#include "jeq/reliability/fault_entry_points.h"
#include "jeq/test/call_depth.h"
#include "jeq/test/module_peer.h"
#include "qel/platform/module_framework.h"

namespace jeq::reliability {
namespace {

using jeq::test::CallDepth;
using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ModulePeer;
using qel::iface::kul2::Module;
using qel::platform::LifecycleStep;

enum class Step { construct, connect, configure, reset, reconfigure, disconnect, unload };

constexpr std::array<Step, 7> kSteps = {Step::construct, Step::connect,     Step::configure,
                                        Step::reset,     Step::reconfigure, Step::disconnect,
                                        Step::unload};

const char* stepName(Step step) {
  switch (step) {
    case Step::construct:
      return "construct";
    case Step::connect:
      return "connect";
    case Step::configure:
      return "configure";
    case Step::reset:
      return "reset";
    case Step::reconfigure:
      return "configure again";
    case Step::disconnect:
      return "disconnect";
    case Step::unload:
      return "unload";
  }
  return "?";
}

// The part of a configure or reset step that was running.
enum class Phase { request, report, complete };

struct Fault {
  enum class Kind { none, allocation, call };
  Kind kind = Kind::none;
  // Kind::allocation: the n-th counted allocation fails.
  long allocation = 0;
  // Kind::call: the occurrence-th call of `call` throws.
  OutsideCall call = OutsideCall::start;
  int occurrence = 0;

  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case Kind::none:
        return "no fault";
      case Kind::allocation:
        return "allocation #" + std::to_string(allocation) + " fails";
      case Kind::call:
        return std::string(callName(call)) + " #" + std::to_string(occurrence) + " throws";
    }
    return "?";
  }
};

struct Outcome {
  std::optional<Step> failedStep;
  Phase failedPhase = Phase::request;
  std::exception_ptr failure;
  // Whether the planned fault was injected at all.
  bool injected = false;
};

constexpr int kDoneCount = 2;
constexpr std::size_t kConfirmationsReserved = 8;

// One confirmation as the scenario saw it, with what had happened by then.
struct SeenConfirmation {
  LifecycleStep confirmed = LifecycleStep::initModule;
  bool duringItsStep = false;
  // Calls of registerClient and unregisterClient that had returned.
  int registersReturned = 0;
  int unregistersReturned = 0;
  bool clientAlive = false;
};

// One run of the scenario against a fresh set of fakes.
class Scenario {
 public:
  explicit Scenario(const Fault& fault) : fault_(fault) {
    if (fault_.kind == Fault::Kind::call) {
      fakes_.gate->failAt(fault_.call, fault_.occurrence);
    }
    if (fault_.kind == Fault::Kind::allocation) {
      AllocationFaults::failAt(fault_.allocation);
    }
    // Reserved, so that recording a confirmation allocates nothing inside a
    // step whose allocations are failed.
    confirmations_.reserve(kConfirmationsReserved);
  }

  ~Scenario() { module_.reset(); }

  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Runs the steps in order until one throws.
  Outcome run() {
    Outcome outcome;
    for (const Step step : kSteps) {
      try {
        runStep(step);
      } catch (...) {
        outcome.failedStep = step;
        outcome.failedPhase = phase_;
        outcome.failure = std::current_exception();
        break;
      }
    }
    outcome.injected = fault_.kind == Fault::Kind::allocation ? AllocationFaults::injected()
                                                              : fakes_.gate->injected() > 0;
    return outcome;
  }

  // Checks the state that the failed step left behind.
  void checkFailure(const Outcome& outcome) {
    ASSERT_TRUE(outcome.failedStep.has_value()) << "the fault was injected but swallowed";
    SCOPED_TRACE(std::string("failed step: ") + stepName(*outcome.failedStep));
    checkFailureIsTheInjectedOne(outcome.failure);
    switch (*outcome.failedStep) {
      case Step::construct:
        EXPECT_FALSE(module_.has_value());
        EXPECT_EQ(Module::GetModule(ConfigureActionModule::kName), nullptr)
            << "a module whose construction failed is still known to the framework";
        EXPECT_EQ(fakes_.gate->enteredTotal(), 0);
        return;
      case Step::connect:
        checkConnectFailure();
        return;
      case Step::configure:
      case Step::reconfigure:
        checkConfigureFailure(outcome.failedPhase);
        return;
      case Step::reset:
        checkResetFailure(outcome.failedPhase);
        return;
      case Step::disconnect:
        checkDisconnectFailure();
        return;
      case Step::unload:
        ADD_FAILURE() << "the module's destruction threw";
        return;
    }
  }

  // Checks that a run without faults did all it should.
  void checkCompleted(const Outcome& outcome) const {
    ASSERT_FALSE(outcome.failedStep.has_value())
        << "the scenario failed at " << stepName(*outcome.failedStep) << " without a fault";
    const FaultGate& gate = *fakes_.gate;
    EXPECT_EQ(gate.returned(OutsideCall::getObjectFactory), 1);
    EXPECT_EQ(gate.returned(OutsideCall::createActiveObject), 1);
    EXPECT_EQ(gate.returned(OutsideCall::connect), 1);
    EXPECT_EQ(gate.returned(OutsideCall::getActionServer), 1);
    EXPECT_EQ(gate.returned(OutsideCall::getTransitionActionServer), 2);
    EXPECT_EQ(gate.returned(OutsideCall::registerClient), 1);
    EXPECT_EQ(gate.returned(OutsideCall::unregisterClient), 1);
    EXPECT_EQ(gate.returned(OutsideCall::start), 2);
    EXPECT_EQ(gate.returned(OutsideCall::stop), 1);
    EXPECT_EQ(gate.returned(OutsideCall::enqueue), 2);
    EXPECT_EQ(fakes_.engine->wrongNames(), 0);
    EXPECT_EQ(fakes_.server->unknownUnregisters(), 0);
    EXPECT_EQ(doneRuns_, std::vector<int>(kDoneCount, 1));
    EXPECT_EQ(Module::GetModule(ConfigureActionModule::kName), nullptr);
  }

  // Reports what is still held, runs the completions, disconnects and
  // unloads; then checks that nothing is left.
  void finishAndCheckNothingLeaks() {
    for (const std::size_t index : fakes_.actions->held()) {
      if (fakes_.actions->armed(index)) {
        EXPECT_NO_THROW(fakes_.actions->report(index)) << "request #" << index;
      } else {
        EXPECT_THROW(fakes_.actions->report(index), std::bad_function_call) << "request #" << index;
      }
      fakes_.actions->release(index);
    }
    fakes_.factory->runAll();
    if (module_) {
      disconnectAfterFailure();
      EXPECT_EQ(handle_->strayConfirmations(), 0U);
      module_.reset();
    }
    EXPECT_TRUE(client_.expired()) << "the client outlived the module";
    EXPECT_TRUE(fakes_.factory->allGone()) << "an active object outlived its client";
    EXPECT_EQ(fakes_.server->registeredCount(), 0U);
    for (const Request& request : fakes_.actions->requests()) {
      EXPECT_TRUE(request.watch.expired()) << "a notification outlived its request";
    }
    for (const int runs : doneRuns_) {
      EXPECT_LE(runs, 1) << "a completion ran more than once";
    }
    EXPECT_EQ(doneRanInside_, 0) << "a completion ran inside performAction or serverDone";
  }

  [[nodiscard]] std::array<int, kOutsideCallCount> callCounts() const {
    std::array<int, kOutsideCallCount> counts{};
    for (const OutsideCall call : kAllOutsideCalls) {
      counts[static_cast<std::size_t>(call)] = fakes_.gate->entered(call);
    }
    return counts;
  }

 private:
  // Runs `work` with this thread's allocations counted, if the fault is an
  // allocation.
  template <typename Work>
  void faulted(Work&& work) {
    if (fault_.kind != Fault::Kind::allocation) {
      work();
      return;
    }
    AllocationFaultScope scope;
    work();
  }

  void runStep(Step step) {
    switch (step) {
      case Step::construct:
        construct();
        return;
      case Step::connect:
        connect();
        return;
      case Step::configure:
        configure(0);
        return;
      case Step::reset:
        reset();
        return;
      case Step::reconfigure:
        configure(1);
        return;
      case Step::disconnect:
        disconnect();
        return;
      case Step::unload:
        unload();
        return;
    }
  }

  void construct() {
    faulted([this] { module_.emplace(); });
    handle_ = Module::GetModule(ConfigureActionModule::kName);
    if (handle_ == nullptr) {
      throw std::logic_error("the module is not known to the framework after construction");
    }
  }

  void connect() {
    bool confirmed = false;
    stepMark_ = confirmations_.size();
    faulted([this, &confirmed] { confirmed = handle_->runStep(LifecycleStep::connectModule); });
    EXPECT_TRUE(confirmed) << "connect returned normally but was not confirmed";
    checkConfirmedOnceAtTheEnd(LifecycleStep::connectModule);
    client_ = ModulePeer::client(*module_);
    EXPECT_TRUE(fakes_.server->isRegistered(ModulePeer::client(*module_).get()));
  }

  void configure(int doneId) {
    const std::shared_ptr<AConfigureActionClient> client = client_.lock();
    if (!client) {
      throw std::logic_error("no client to configure");
    }
    const boost::function<void()> done = [this, doneId] { onDone(doneId); };
    requestsBefore_ = fakes_.actions->requests().size();
    currentDone_ = doneId;

    phase_ = Phase::request;
    faulted([this, &client, &done] {
      const CallDepth::Scope inside(insideModule_);
      client->performAction(3, done);
    });
    ASSERT_EQ(fakes_.actions->requests().size(), requestsBefore_ + 1);
    EXPECT_TRUE(fakes_.actions->armed(requestsBefore_));
    EXPECT_FALSE(ModulePeer::isConfigured(*client));

    phase_ = Phase::report;
    reportLatest();
    EXPECT_TRUE(ModulePeer::isConfigured(*client));
    EXPECT_EQ(fakes_.factory->queuedAll(), 1U);

    phase_ = Phase::complete;
    faulted([this] { fakes_.factory->runAll(); });
    EXPECT_EQ(doneRuns_[doneId], 1);
  }

  void reset() {
    const std::shared_ptr<AConfigureActionClient> client = client_.lock();
    if (!client) {
      throw std::logic_error("no client to reset");
    }
    requestsBefore_ = fakes_.actions->requests().size();

    phase_ = Phase::request;
    faulted([this, &client] {
      const CallDepth::Scope inside(insideModule_);
      client->stateChanged(1);
    });
    ASSERT_EQ(fakes_.actions->requests().size(), requestsBefore_ + 1);
    EXPECT_EQ(fakes_.actions->requests().back().kind, RequestKind::stop);
    EXPECT_TRUE(ModulePeer::isConfigured(*client));

    phase_ = Phase::report;
    reportLatest();
    EXPECT_FALSE(ModulePeer::isConfigured(*client));
    EXPECT_EQ(fakes_.factory->queuedAll(), 0U);
  }

  // Reports the newest request, then lets the server drop it; the
  // notification must go with it.
  void reportLatest() {
    faulted([this] {
      const CallDepth::Scope inside(insideModule_);
      fakes_.actions->report(requestsBefore_);
    });
    EXPECT_FALSE(fakes_.actions->armed(requestsBefore_));
    fakes_.actions->release(requestsBefore_);
    EXPECT_TRUE(fakes_.actions->requests()[requestsBefore_].watch.expired())
        << "the module kept a reported notification";
  }

  void disconnect() {
    bool confirmed = false;
    stepMark_ = confirmations_.size();
    faulted([this, &confirmed] { confirmed = handle_->runStep(LifecycleStep::disconnectModule); });
    EXPECT_TRUE(confirmed) << "disconnect returned normally but was not confirmed";
    checkConfirmedOnceAtTheEnd(LifecycleStep::disconnectModule);
    EXPECT_EQ(ModulePeer::client(*module_), nullptr);
    EXPECT_TRUE(client_.expired()) << "nobody else holds the client, yet it survived disconnect";
  }

  void unload() {
    faulted([this] { module_.reset(); });
    handle_ = nullptr;
  }

  // Observer of the framework's confirmations; the test's thread.
  void onConfirmation(const qel::platform::Confirmation& c) {
    if (confirmations_.size() == confirmations_.capacity()) {
      ADD_FAILURE() << "more confirmations than the scenario has steps";
      return;
    }
    SeenConfirmation seen;
    seen.confirmed = c.confirmed;
    seen.duringItsStep = c.running == c.confirmed;
    seen.registersReturned = fakes_.gate->returned(OutsideCall::registerClient);
    seen.unregistersReturned = fakes_.gate->returned(OutsideCall::unregisterClient);
    seen.clientAlive = !client_.expired();
    confirmations_.push_back(seen);
  }

  // The step that just returned normally confirmed itself once, from inside,
  // after its registerClient or unregisterClient returned, and a disconnect
  // only once the client was gone.
  void checkConfirmedOnceAtTheEnd(LifecycleStep step) const {
    ASSERT_EQ(confirmations_.size(), stepMark_ + 1) << "the step did not confirm exactly once";
    const SeenConfirmation& seen = confirmations_.back();
    EXPECT_EQ(seen.confirmed, step);
    EXPECT_TRUE(seen.duringItsStep);
    if (step == LifecycleStep::connectModule) {
      EXPECT_EQ(seen.registersReturned, fakes_.gate->returned(OutsideCall::registerClient))
          << "connect confirmed before registerClient returned";
      return;
    }
    EXPECT_EQ(seen.unregistersReturned, fakes_.gate->returned(OutsideCall::unregisterClient))
        << "disconnect confirmed before unregisterClient returned";
    EXPECT_FALSE(seen.clientAlive) << "disconnect confirmed before the client was released";
  }

  // The failed step made no confirmation at all.
  void checkNoConfirmation() const {
    EXPECT_EQ(confirmations_.size(), stepMark_) << "a step that failed confirmed";
  }

  void onDone(int doneId) {
    if (insideModule_.inside()) {
      ++doneRanInside_;
    }
    ++doneRuns_.at(doneId);
  }

  void checkFailureIsTheInjectedOne(const std::exception_ptr& failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const InjectedFault& injected) {
      EXPECT_EQ(fault_.kind, Fault::Kind::call) << "unexpected " << injected.what();
      EXPECT_EQ(injected.call(), fault_.call) << "unexpected " << injected.what();
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(fault_.kind, Fault::Kind::allocation) << "unexpected std::bad_alloc";
    } catch (const std::exception& other) {
      ADD_FAILURE() << "the fault came out as another exception: " << other.what();
    } catch (...) {
      ADD_FAILURE() << "the fault came out as an exception of unknown type";
    }
  }

  // The connect step failed: the module holds the new client or, if the
  // client was never made whole, the one it held before (none here).
  void checkConnectFailure() const {
    checkNoConfirmation();
    const FaultGate& gate = *fakes_.gate;
    const std::shared_ptr<AConfigureActionClient>& client = ModulePeer::client(*module_);
    if (!client) {
      EXPECT_EQ(gate.entered(OutsideCall::connect), 0)
          << "the module dropped a client that it had already initialised";
      EXPECT_TRUE(fakes_.factory->allGone())
          << "a client that failed to be made left its active object behind";
      EXPECT_EQ(fakes_.server->registeredCount(), 0U);
      return;
    }
    EXPECT_FALSE(ModulePeer::isConfigured(*client));
    EXPECT_EQ(ModulePeer::hasEngineInfo(*client), gate.returned(OutsideCall::connect) > 0);
    EXPECT_EQ(ModulePeer::hasActionServer(*client),
              gate.returned(OutsideCall::getActionServer) > 0);
    EXPECT_EQ(fakes_.server->isRegistered(client.get()),
              gate.returned(OutsideCall::registerClient) > 0);
    if (!ModulePeer::hasActionServer(*client)) {
      EXPECT_EQ(gate.entered(OutsideCall::getTransitionActionServer), 0)
          << "the server was looked up before the client was initialised";
    }
  }

  // performAction or a configure report failed.
  void checkConfigureFailure(Phase phase) {
    const std::shared_ptr<AConfigureActionClient> client = client_.lock();
    ASSERT_NE(client, nullptr);
    const std::size_t requests = fakes_.actions->requests().size();
    switch (phase) {
      case Phase::request:
        EXPECT_FALSE(ModulePeer::isConfigured(*client)) << "a failed request changed the flag";
        EXPECT_EQ(fakes_.factory->queuedAll(), 0U);
        ASSERT_LE(requests, requestsBefore_ + 1);
        if (requests == requestsBefore_ + 1) {
          checkRejectedRequest(*client, false);
        }
        return;
      case Phase::report:
        EXPECT_TRUE(ModulePeer::isConfigured(*client))
            << "the flag is set before anything can fail";
        EXPECT_EQ(fakes_.factory->queuedAll(), 0U) << "a failed report posted its completion";
        EXPECT_TRUE(fakes_.actions->armed(requestsBefore_))
            << "a failed report must leave the notification armed";
        EXPECT_NO_THROW(fakes_.actions->report(requestsBefore_)) << "repeating the report";
        EXPECT_EQ(fakes_.factory->queuedAll(), 1U);
        EXPECT_FALSE(fakes_.actions->armed(requestsBefore_));
        fakes_.factory->runAll();
        EXPECT_EQ(doneRuns_[currentDone_], 1);
        return;
      case Phase::complete:
        ADD_FAILURE() << "running the completions threw";
        return;
    }
  }

  // stateChanged or a reset report failed.
  void checkResetFailure(Phase phase) {
    const std::shared_ptr<AConfigureActionClient> client = client_.lock();
    ASSERT_NE(client, nullptr);
    const std::size_t requests = fakes_.actions->requests().size();
    switch (phase) {
      case Phase::request:
        EXPECT_TRUE(ModulePeer::isConfigured(*client)) << "a failed stop request changed the flag";
        ASSERT_LE(requests, requestsBefore_ + 1);
        if (requests == requestsBefore_ + 1) {
          checkRejectedRequest(*client, true);
        }
        return;
      case Phase::report:
        EXPECT_TRUE(fakes_.actions->armed(requestsBefore_))
            << "a failed report must leave the notification armed";
        return;
      case Phase::complete:
        ADD_FAILURE() << "running the completions threw";
        return;
    }
  }

  // The newest request was handed to a server whose start or stop threw:
  // its notification must be disarmed, so that a report throws
  // std::bad_function_call, changes nothing and the notification is freed
  // once the server lets go.
  void checkRejectedRequest(const AConfigureActionClient& client, bool configured) {
    EXPECT_FALSE(fakes_.actions->armed(requestsBefore_))
        << "the request failed but its notification is still armed";
    if (fakes_.actions->requests()[requestsBefore_].notification) {
      EXPECT_THROW(fakes_.actions->report(requestsBefore_), std::bad_function_call);
      EXPECT_EQ(ModulePeer::isConfigured(client), configured);
      EXPECT_EQ(fakes_.factory->queuedAll(), 0U);
      fakes_.actions->release(requestsBefore_);
    }
    EXPECT_TRUE(fakes_.actions->requests()[requestsBefore_].watch.expired())
        << "the notification of a failed request keeps itself alive";
  }

  // The disconnect step failed: the client is still held and not closed.
  void checkDisconnectFailure() const {
    checkNoConfirmation();
    const std::shared_ptr<AConfigureActionClient>& client = ModulePeer::client(*module_);
    ASSERT_NE(client, nullptr) << "disconnect failed but the module dropped its client";
    EXPECT_EQ(client, client_.lock());
    EXPECT_TRUE(ModulePeer::hasActionServer(*client))
        << "disconnect failed but the client was closed";
    EXPECT_EQ(fakes_.server->isRegistered(client.get()),
              fakes_.gate->returned(OutsideCall::unregisterClient) == 0);
  }

  // A later disconnect goes through all of its steps with whatever client
  // the module holds, and with none confirms and calls nothing.
  void disconnectAfterFailure() {
    const std::shared_ptr<AConfigureActionClient> client = ModulePeer::client(*module_);
    const int callsBefore = fakes_.gate->enteredTotal();
    const int unregistersBefore = fakes_.gate->returned(OutsideCall::unregisterClient);
    EXPECT_TRUE(handle_->runStep(LifecycleStep::disconnectModule));
    EXPECT_EQ(ModulePeer::client(*module_), nullptr);
    if (!client) {
      EXPECT_EQ(fakes_.gate->enteredTotal(), callsBefore)
          << "disconnect without a client made an outside call";
      return;
    }
    EXPECT_EQ(fakes_.gate->returned(OutsideCall::unregisterClient), unregistersBefore + 1);
    EXPECT_FALSE(ModulePeer::hasActionServer(*client));
    EXPECT_FALSE(ModulePeer::hasEngineInfo(*client));
  }

  FakePlatform fakes_{false};
  FaultStage stage_{fakes_, [this](const qel::platform::Confirmation& c) { onConfirmation(c); }};
  Fault fault_;
  std::optional<ConfigureActionModule> module_;
  qel::iface::kul2::IModule* handle_ = nullptr;
  std::weak_ptr<AConfigureActionClient> client_;
  std::vector<SeenConfirmation> confirmations_;
  // confirmations_.size() when the running connect or disconnect began.
  std::size_t stepMark_ = 0;
  Phase phase_ = Phase::request;
  std::size_t requestsBefore_ = 0;
  int currentDone_ = 0;
  std::vector<int> doneRuns_ = std::vector<int>(kDoneCount, 0);
  CallDepth insideModule_;
  int doneRanInside_ = 0;
};

// How many faults failed each step, for the sweep's report line.
class StepTally {
 public:
  void add(std::optional<Step> step) {
    if (step) {
      ++counts_[static_cast<std::size_t>(*step)];
    }
  }
  [[nodiscard]] std::string describe() const {
    std::string text;
    for (const Step step : kSteps) {
      text += std::string(text.empty() ? "" : ", ") + stepName(step) + " " +
              std::to_string(counts_[static_cast<std::size_t>(step)]);
    }
    return text;
  }

 private:
  std::array<int, kSteps.size()> counts_{};
};

// Runs the scenario with `fault`, checks what the fault left, then runs it
// without faults. Answers whether the fault was injected at all.
bool sweepOne(const Fault& fault, StepTally& tally) {
  SCOPED_TRACE(fault.describe());
  {
    Scenario faulted(fault);
    const Outcome outcome = faulted.run();
    if (!outcome.injected) {
      faulted.checkCompleted(outcome);
      faulted.finishAndCheckNothingLeaks();
      return false;
    }
    tally.add(outcome.failedStep);
    faulted.checkFailure(outcome);
    faulted.finishAndCheckNothingLeaks();
  }
  Scenario clean(Fault{});
  clean.checkCompleted(clean.run());
  clean.finishAndCheckNothingLeaks();
  return true;
}

TEST(FaultSweep, TheScenarioCallsEveryOutsideOperation) {
  Scenario scenario(Fault{});
  scenario.checkCompleted(scenario.run());
  const auto counts = scenario.callCounts();
  for (const OutsideCall call : kAllOutsideCalls) {
    EXPECT_GT(counts[static_cast<std::size_t>(call)], 0) << callName(call);
  }
  scenario.finishAndCheckNothingLeaks();
}

TEST(FaultSweep, EachFailingAllocationLeavesAConsistentModule) {
  long swept = 0;
  StepTally tally;
  for (long n = 1; !::testing::Test::HasFailure(); ++n) {
    Fault fault;
    fault.kind = Fault::Kind::allocation;
    fault.allocation = n;
    if (!sweepOne(fault, tally)) {
      break;
    }
    ++swept;
  }
  std::printf("fault sweep: %ld allocation failures swept (%s)\n", swept, tally.describe().c_str());
  EXPECT_GT(swept, 0);
}

TEST(FaultSweep, EachFailingOutsideCallLeavesAConsistentModule) {
  std::array<int, kOutsideCallCount> counts{};
  {
    Scenario scenario(Fault{});
    scenario.checkCompleted(scenario.run());
    counts = scenario.callCounts();
    scenario.finishAndCheckNothingLeaks();
  }
  int swept = 0;
  StepTally tally;
  for (const OutsideCall call : kAllOutsideCalls) {
    for (int occurrence = 1; occurrence <= counts[static_cast<std::size_t>(call)]; ++occurrence) {
      Fault fault;
      fault.kind = Fault::Kind::call;
      fault.call = call;
      fault.occurrence = occurrence;
      EXPECT_TRUE(sweepOne(fault, tally)) << fault.describe() << " was never reached";
      ++swept;
      if (::testing::Test::HasFailure()) {
        break;
      }
    }
  }
  std::printf("fault sweep: %d outside-call failures swept (%s)\n", swept,
              tally.describe().c_str());
}

}  // namespace
}  // namespace jeq::reliability
