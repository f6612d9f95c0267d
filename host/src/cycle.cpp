#include "cycle.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "action_server.h"
#include "module_library.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"
#include "text.h"
#include "timeline.h"
#include "transition_server.h"

namespace jeq::host {
namespace {

using qel::platform::LifecycleStep;

std::string plural(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : separator) + part;
  }
  return text;
}

class CycleRun {
 public:
  CycleRun(int number, const Options& options, const std::string& modulePath,
           const Scenario& scenario, Journal& journal, Interruption& interruption,
           ExpectationTallies& tallies)
      : number_(number),
        options_(options),
        modulePath_(modulePath),
        scenario_(scenario),
        journal_(journal),
        interruption_(interruption),
        tallies_(tallies),
        actionServer_(std::make_shared<ConfigureActionServer>(options.actionServer, journal)),
        engineInfo_(std::make_shared<HostEngineInformation>(actionServer_)),
        transitionServer_(
            std::make_shared<HostTransitionServer>(journal, *actionServer_, options.timeout)) {}

  CycleOutcome run() {
    journal_.beginCycle(number_);
    qel::platform::setEngineInformation(engineInfo_);
    qel::platform::setTransitionActionServer(transitionServer_);
    qel::iface::kul2::IModule* module = load();
    if (module != nullptr) {
      driveLifecycle(*module);
    }
    tearDown();
    outcome_.counts = journal_.counts();
    if (outcome_.counts.failures > 0) {
      fail(1);
    }
    return outcome_;
  }

 private:
  void fail(int exitCode) { outcome_.exitCode = std::max(outcome_.exitCode, exitCode); }

  // Loads the library and finds the module; null (and exit code 2) if
  // either fails.
  qel::iface::kul2::IModule* load() {
    try {
      library_.emplace(modulePath_);
      outcome_.loaded = true;
    } catch (const std::exception& e) {
      journal_.error(std::string("cannot load the module library: ") + e.what() +
                     "; build the module or name its library with --module PATH");
      fail(2);
      return nullptr;
    }
    qel::iface::kul2::IModule* module = nullptr;
    try {
      module = library_->entryPoint()(options_.moduleName);
    } catch (const std::exception& e) {
      journal_.error(std::string("cannot use the module library: ") + e.what() +
                     "; pass a module library that exports GetKul2Module with --module PATH");
      fail(2);
      return nullptr;
    }
    if (module == nullptr) {
      journal_.error(modulePath_ + " knows no module named \"" + options_.moduleName +
                     "\"; pass the module's name with --name");
      fail(2);
      return nullptr;
    }
    journal_.print("cycle " + std::to_string(number_) + ": loaded " + library_->path() +
                   ", module \"" + options_.moduleName + "\"");
    return module;
  }

  void driveLifecycle(qel::iface::kul2::IModule& module) {
    std::vector<std::string> confirmed;
    for (const LifecycleStep step : qel::platform::lifecycleOrder()) {
      if (!runStep(module, step)) {
        printConfirmed(confirmed);
        return;
      }
      ++outcome_.stepsConfirmed;
      confirmed.emplace_back(qel::platform::stepName(step));
      if (step == LifecycleStep::startModule) {
        printConfirmed(confirmed);
        runScenario();
      }
    }
    printConfirmed(confirmed);
  }

  // Runs one step; answers whether it was confirmed.
  bool runStep(qel::iface::kul2::IModule& module, LifecycleStep step) {
    const std::string name = qel::platform::stepName(step);
    const std::string which = "step " + name + " of module \"" + options_.moduleName + "\"";
    try {
      const TimelineSpan span(journal_.timeline(), name, {{"cycle", number_}});
      if (module.runStep(step)) {
        return true;
      }
      journal_.error(which + " was not confirmed; the module must confirm " + name +
                     " from inside it");
    } catch (const std::exception& e) {
      journal_.error(which + " threw: " + e.what() + "; fix the module's " + name);
    }
    fail(2);
    return false;
  }

  void printConfirmed(std::vector<std::string>& confirmed) {
    if (confirmed.empty()) {
      return;
    }
    journal_.print("lifecycle [lifecycle]: " + joined(confirmed, ", ") + " confirmed");
    confirmed.clear();
  }

  void runScenario() {
    for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
      if (interruption_.requested()) {
        journal_.print("cycle " + std::to_string(number_) +
                       ": interrupted; skipping the rest of the scenario, from " +
                       printable(scenario_.source, std::string::npos) + ":" +
                       std::to_string(scenario_.steps[i].line));
        return;
      }
      const ScenarioStep& step = scenario_.steps[i];
      place_ = i;
      std::visit([this, &step](const auto& action) { perform(step, action); }, step.action);
    }
  }

  void perform(const ScenarioStep& /*step*/, const Transition& transition) {
    transitionServer_->runTransition(transition.state);
  }

  void perform(const ScenarioStep& /*step*/, const Pause& pause) {
    const TimelineSpan span(journal_.timeline(), "pause",
                            {{"ms", pause.duration.count()}, {"cycle", number_}});
    interruption_.sleepFor(pause.duration);
  }

  void perform(const ScenarioStep& step, const ExpectVerdict& expect) {
    const char* wanted = expect.work ? "SOMETHING_TO_DO" : "NOTHING_TO_DO";
    const std::vector<bool> verdicts = journal_.latestVerdicts();
    if (!verdicts.empty() &&
        std::all_of(verdicts.begin(), verdicts.end(), [&](bool v) { return v == expect.work; })) {
      expectationHeld();
      return;
    }
    std::vector<std::string> got;
    got.reserve(verdicts.size());
    for (const bool v : verdicts) {
      got.emplace_back(v ? "SOMETHING_TO_DO" : "NOTHING_TO_DO");
    }
    expectationFailed(step, std::string("verdict ") + wanted + ", got " +
                                (got.empty() ? "no verdict (no client)" : joined(got, ", ")));
  }

  void perform(const ScenarioStep& step, const ExpectCount& expect) {
    const Counts counts = journal_.counts();
    const int actual = value(counts, expect.counter);
    if (actual == expect.expected) {
      expectationHeld();
      return;
    }
    expectationFailed(step, std::to_string(expect.expected) + " " + counterName(expect.counter) +
                                ", got " + std::to_string(actual));
  }

  static int value(const Counts& counts, Counter counter) {
    switch (counter) {
      case Counter::starts:
        return counts.starts;
      case Counter::stops:
        return counts.stops;
      case Counter::reports:
        return counts.reports;
      case Counter::completions:
        return counts.completions;
    }
    return 0;
  }

  void expectationHeld() {
    ++outcome_.expectationsHeld;
    ++tallies_[place_].held;
  }

  void expectationFailed(const ScenarioStep& step, const std::string& what) {
    ++outcome_.expectationsFailed;
    ++tallies_[place_].failed;
    journal_.failure("expectation failed", printable(scenario_.source, std::string::npos) + ":" +
                                               std::to_string(step.line) +
                                               ": expectation failed: expected " + what);
    fail(1);
  }

  // Stops the servers, checks that nothing of the module's is still held by
  // the platform, and only then unloads the library.
  void tearDown() {
    transitionServer_->shutdown();
    actionServer_->waitUntilReported(options_.timeout);
    actionServer_->shutdown();
    qel::platform::waitForNoActiveObjects(options_.timeout);
    const std::vector<std::string> held = stillHeld();
    qel::platform::setTransitionActionServer(nullptr);
    qel::platform::setEngineInformation(nullptr);
    if (!library_) {
      return;
    }
    if (!held.empty()) {
      journal_.error("not unloading " + modulePath_ + ": the platform still holds " +
                     joined(held, ", ") + "; the library stays loaded until the process ends");
      keepForTheRestOfTheProcess();
      fail(1);
      return;
    }
    transitionServer_.reset();
    engineInfo_.reset();
    actionServer_.reset();
    unload();
  }

  // What the module still has in the servers (a notification that was never
  // reported keeps itself alive through its own callback) can be neither
  // released nor reported without running the module's code behind its back.
  // It stays reachable, with the library, until the process ends.
  void keepForTheRestOfTheProcess() {
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    kept->push_back(std::move(actionServer_));
    kept->push_back(std::move(engineInfo_));
    kept->push_back(std::move(transitionServer_));
  }

  [[nodiscard]] std::vector<std::string> stillHeld() const {
    std::vector<std::string> held;
    if (const std::size_t n = transitionServer_->registeredClients(); n != 0) {
      held.push_back(plural(n, "registered client"));
    }
    for (const std::string& request : actionServer_->heldNotifications()) {
      held.push_back("the notification of " + request);
    }
    if (const std::size_t n = qel::platform::pendingActions(); n != 0) {
      held.push_back(plural(n, "queued action"));
    }
    if (const std::size_t n = qel::platform::liveActiveObjects(); n != 0) {
      held.push_back(plural(n, "live active object"));
    }
    return held;
  }

  void unload() {
    try {
      library_->unload();
    } catch (const std::exception& e) {
      journal_.error("cannot unload " + modulePath_ + ": " + e.what() +
                     "; the library stays loaded until the process ends");
      fail(2);
      return;
    }
    outcome_.unloaded = true;
    journal_.print("cycle " + std::to_string(number_) + ": unloaded " + modulePath_ +
                   (library_->stillMapped() ? " (the loader keeps it mapped)" : ""));
  }

  const int number_;
  const Options& options_;
  const std::string& modulePath_;
  const Scenario& scenario_;
  Journal& journal_;
  Interruption& interruption_;
  ExpectationTallies& tallies_;
  // The place of the scenario step being performed.
  std::size_t place_ = 0;
  std::shared_ptr<ConfigureActionServer> actionServer_;
  std::shared_ptr<HostEngineInformation> engineInfo_;
  std::shared_ptr<HostTransitionServer> transitionServer_;
  std::optional<ModuleLibrary> library_;
  CycleOutcome outcome_;
};

}  // namespace

CycleOutcome runCycle(int number, const Options& options, const std::string& modulePath,
                      const Scenario& scenario, Journal& journal, Interruption& interruption,
                      ExpectationTallies& tallies) {
  return CycleRun(number, options, modulePath, scenario, journal, interruption, tallies).run();
}

}  // namespace jeq::host
