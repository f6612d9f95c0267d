/*
 * Runs one load, drive and unload pass over a module library and reports its result as events.
 * CycleRun::run() installs the servers, calls load(), hands the module to driveLifecycle(), which
 * calls runScenario() once startModule is confirmed, and then goes through tearDown() whether or
 * not the earlier parts succeeded. The parts share outcome_: each problem goes through fail() into
 * its exit code, and the outcome event is sent after everything else. outcomeText() and
 * applyOutcome() are the two ends of that event's text, so a member renamed in one must be renamed
 * in the other.
 */
#include "cycle.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "action_server.h"
#include "exit_code.h"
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

// Adds an "s" for every count but 1, zero included: 1 gives "1 thread", 2 gives "2 threads". It
// suits only nouns with a regular plural.
std::string plural(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  // The separator goes in front of a part once the text has something in it, so {"a", "b"} with ",
  // " gives "a, b" and an empty list gives an empty string.
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : separator) + part;
  }
  return text;
}

// The ids of the threads of this process now.
std::set<long> threadIds() {
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    // Skips "." and ".."; the other entries are named by thread id in decimal.
    if (entry->d_name[0] != '.') {
      ids.insert(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  closedir(dir);
  return ids;
}

// What is wrong with `module`, the handle GetKul2Module answered for
// `name`, or empty when it is the framework's handle of that name. Only the
// framework is asked: nothing of the handle is used before it is known.
std::string handleProblem(const qel::iface::kul2::IModule* module, const std::string& name) {
  if (module == qel::iface::kul2::Module::GetModule(name)) {
    return {};
  }
  // The handle is not the one asked for, so look whether it belongs to another known name; the
  // message can then say which module was answered.
  for (const std::string& known : qel::platform::knownModules()) {
    if (qel::iface::kul2::Module::GetModule(known) == module) {
      return "GetKul2Module(\"" + printable(name) + "\") answered the module \"" +
             printable(known) + "\"; it must answer the module of the name asked for";
    }
  }
  char address[32];
  // The handle matches no known module, so it is printed as an address and never dereferenced.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(module));
  return std::string("GetKul2Module(\"") + printable(name) + "\") answered " + address +
         ", which is not the framework's handle of any module; it must answer "
         "Module::GetModule(name)";
}

// The state of one cycle, used for a single run(): tearDown() gives the servers away, so a second
// run() would find null pointers. The references given to the constructor must stay valid for the
// object's whole life.
class CycleRun {
 public:
  CycleRun(int number, const Options& options, const std::string& modulePath,
           const Scenario& scenario, EventSink& sink, Timeline& timeline,
           Interruption& interruption)
      : number_(number),
        options_(options),
        modulePath_(modulePath),
        scenario_(scenario),
        sink_(sink),
        journal_(sink, timeline, number),
        timeline_(timeline),
        interruption_(interruption),
        actionServer_(std::make_shared<ConfigureActionServer>(options.actionServer, journal_)),
        engineInfo_(std::make_shared<HostEngineInformation>(actionServer_)),
        transitionServer_(std::make_shared<HostTransitionServer>(journal_, *actionServer_,
                                                                 options.timeout, interruption)) {}

  void run() {
    // Both interfaces are in place before load(), so module code that runs during loading or in
    // GetKul2Module already finds them.
    qel::platform::setEngineInformation(engineInfo_);
    qel::platform::setTransitionActionServer(transitionServer_);
    // Taken directly before loading: tearDown() later counts every thread id missing from this set
    // as one the module started.
    threadsBeforeLoad_ = threadIds();
    qel::iface::kul2::IModule* module = load();
    if (module != nullptr) {
      driveLifecycle(*module);
    }
    tearDown();
    // Failures counted by the journal need not have passed through fail(), so they are folded into
    // the exit code here, after tearDown() has had its chance to add some and before the outcome
    // is sent.
    if (journal_.counts().failures > 0) {
      fail(ExitCode::failed);
    }
    sink_.send(EventKind::outcome, outcomeText(outcome_));
  }

 private:
  // Combines through worst() instead of assigning, so that a code noted earlier still counts when
  // a second problem turns up.
  void fail(ExitCode exit) { outcome_.exitCode = worst(outcome_.exitCode, exit); }

  // Announces the place the cycle enters; `bounded`: by --step-timeout.
  void enter(const std::string& place, bool bounded) {
    sink_.send(bounded ? EventKind::bounded : EventKind::unbounded, place);
  }

  // Loads the library and finds the module; null (and unusable) if either
  // fails.
  qel::iface::kul2::IModule* load() {
    try {
      // Announced first, since loading runs the library's static initializers, which may hang or
      // crash.
      enter("load", true);
      // If the constructor throws, library_ stays empty, which tearDown() takes as the sign that
      // there is nothing to unload.
      library_.emplace(modulePath_);
      outcome_.loaded = true;
      sink_.send(EventKind::loaded, library_->path());
    } catch (const std::exception& e) {
      journal_.error(std::string("cannot load the module library: ") + e.what() +
                     "; build the module or name its library with --module PATH");
      fail(ExitCode::unusable);
      return nullptr;
    }
    qel::iface::kul2::IModule* module = nullptr;
    const char* const useIt =
        "; pass a module library that exports GetKul2Module with --module PATH";
    try {
      // The symbol is looked up before the place is announced, so that a hang or crash reported at
      // "GetKul2Module" lies in the module's own function.
      const qel::iface::kul2::GetKul2ModuleFunction entry = library_->entryPoint();
      enter("GetKul2Module", true);
      module = entry(options_.moduleName);
    } catch (const std::exception& e) {
      journal_.error(std::string("cannot use the module library: ") + e.what() + useIt);
      fail(ExitCode::unusable);
      return nullptr;
    } catch (...) {
      // The entry function is module code and may throw anything; without this handler such an
      // exception would leave run() before the teardown.
      journal_.error("the module threw a non-standard exception during GetKul2Module" +
                     std::string(useIt));
      fail(ExitCode::unusable);
      return nullptr;
    }
    if (module == nullptr) {
      journal_.error(modulePath_ + " knows no module named \"" + options_.moduleName +
                     "\"; pass the module's name with --name");
      fail(ExitCode::unusable);
      return nullptr;
    }
    // Must come before the handle is returned, because driveLifecycle() calls into it without
    // further checks.
    if (const std::string problem = handleProblem(module, options_.moduleName); !problem.empty()) {
      journal_.error("cannot use the module library: " + problem);
      fail(ExitCode::unusable);
      return nullptr;
    }
    journal_.print("cycle " + std::to_string(number_) + ": loaded " + library_->path() +
                   ", module \"" + options_.moduleName + "\"");
    return module;
  }

  void driveLifecycle(qel::iface::kul2::IModule& module) {
    // Confirmed step names wait here and are printed as one line per batch: up to startModule
    // before the scenario, and the rest at the end or at the first step that fails. This keeps the
    // printed lines in the order of events.
    std::vector<std::string> confirmed;
    for (const LifecycleStep step : qel::platform::lifecycleOrder()) {
      // The first step that is not confirmed ends the lifecycle: later steps are not run, and
      // neither is the scenario if startModule has not been confirmed yet. The teardown still
      // follows.
      if (!runStep(module, step)) {
        printConfirmed(confirmed);
        return;
      }
      ++outcome_.stepsConfirmed;
      sink_.send(EventKind::confirmed, qel::platform::stepName(step));
      confirmed.emplace_back(qel::platform::stepName(step));
      if (step == LifecycleStep::startModule) {
        printConfirmed(confirmed);
        // Unbounded, as a scenario may hold any number of pauses and transitions.
        enter("the scenario", false);
        runScenario();
      }
    }
    printConfirmed(confirmed);
  }

  // Runs one step; answers whether it was confirmed.
  bool runStep(qel::iface::kul2::IModule& module, LifecycleStep step) {
    const std::string name = qel::platform::stepName(step);
    const std::string which = "step " + name + " of module \"" + options_.moduleName + "\"";
    enter(name, true);
    try {
      // The span lives in the try block, so it is closed before a handler below runs, and a step
      // that throws still gets its span.
      const TimelineSpan span(timeline_, name, {{"cycle", number_}});
      if (module.runStep(step)) {
        return true;
      }
      journal_.error(which + " was not confirmed; the module must confirm " + name +
                     " from inside it");
    } catch (const std::exception& e) {
      journal_.error(which + " threw: " + e.what() + "; fix the module's " + name);
    } catch (...) {
      journal_.error("the module threw a non-standard exception during " + name +
                     "; fix the module's " + name + " to throw only std::exception");
    }
    // Reached by all three ways to fail: not confirmed, a standard exception and any other
    // exception.
    fail(ExitCode::unusable);
    return false;
  }

  void printConfirmed(std::vector<std::string>& confirmed) {
    if (confirmed.empty()) {
      return;
    }
    journal_.print("lifecycle [lifecycle]: " + joined(confirmed, ", ") + " confirmed");
    // Emptied so that the next batch does not list these steps again.
    confirmed.clear();
  }

  void runScenario() {
    for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
      // Checked between steps, so a transition under way is finished first. The return leads back
      // to driveLifecycle(), which goes on with the remaining lifecycle steps.
      if (interruption_.requested()) {
        journal_.print("cycle " + std::to_string(number_) +
                       ": interrupted; skipping the rest of the scenario, from " +
                       printable(scenario_.source, std::string::npos) + ":" +
                       std::to_string(scenario_.steps[i].line));
        return;
      }
      const ScenarioStep& step = scenario_.steps[i];
      // Set before the step runs, since expectationHeld() and expectationFailed() send it as the
      // key of the expectation.
      place_ = i;
      // The type held in step.action picks the perform() overload. A new kind of action needs its
      // own overload, or this does not compile.
      std::visit([this, &step](const auto& action) { perform(step, action); }, step.action);
    }
  }

  void perform(const ScenarioStep& /*step*/, const Transition& transition) {
    transitionServer_->runTransition(transition.state);
  }

  void perform(const ScenarioStep& /*step*/, const Pause& pause) {
    const TimelineSpan span(timeline_, "pause",
                            {{"ms", pause.duration.count()}, {"cycle", number_}});
    interruption_.sleepFor(pause.duration);
  }

  void perform(const ScenarioStep& step, const ExpectVerdict& expect) {
    const char* wanted = expect.work ? "SOMETHING_TO_DO" : "NOTHING_TO_DO";
    const std::vector<bool> verdicts = journal_.latestVerdicts();
    // Every client must have given the wanted verdict. The test for an empty list is needed
    // because all_of is true for no elements, which would let an expectation hold with no client.
    // With verdicts true and false, expecting SOMETHING_TO_DO fails and the message lists both
    // words.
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
    // The journal belongs to this cycle, so the counters cover the cycle so far and not just the
    // latest transition: with one start in each of two transitions, an expectation of 1 start
    // after the second fails with 2.
    const Counts counts = journal_.counts();
    const int actual = value(counts, expect.counter);
    if (actual == expect.expected) {
      expectationHeld();
      return;
    }
    expectationFailed(step, std::to_string(expect.expected) + " " + counterName(expect.counter) +
                                ", got " + std::to_string(actual));
  }

  // The switch has no default, so a compiler can warn when a Counter is added without a case; the
  // final return serves values outside the listed ones.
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
    // The place counts from 0, so "2 held" speaks of the scenario's third step, whatever its line
    // in the file.
    sink_.send(EventKind::expectation, std::to_string(place_) + " held");
  }

  // Records the failure in the outcome's tally, as an event keyed by place, and in the journal
  // with the file and line for the reader. The scenario goes on with its next step.
  void expectationFailed(const ScenarioStep& step, const std::string& what) {
    ++outcome_.expectationsFailed;
    sink_.send(EventKind::expectation, std::to_string(place_) + " failed");
    journal_.failure("expectation failed", printable(scenario_.source, std::string::npos) + ":" +
                                               std::to_string(step.line) +
                                               ": expectation failed: expected " + what);
    fail(ExitCode::failed);
  }

  // Stops the servers, checks that nothing of the module's is still held by
  // the platform and that no thread it started still runs, and only then
  // unloads the library.
  void tearDown() {
    // Not bounded by the step timeout: the waits below are given options_.timeout instead.
    enter("teardown", false);
    // The transition server goes first because it works on the action server by reference; the
    // action server then gets time for outstanding reports before its own shutdown, and active
    // objects are waited for last.
    transitionServer_->shutdown();
    actionServer_->waitUntilReported(options_.timeout, &interruption_);
    actionServer_->shutdown();
    qel::platform::waitForNoActiveObjects(options_.timeout);
    // Taken after the waits, so work that was merely finishing is not counted, and while the
    // server pointers are still set, which stillHeld() needs.
    const std::vector<std::string> held = stillHeld();
    // The platform must let go of both servers before their last references are dropped and the
    // library is unloaded.
    qel::platform::setTransitionActionServer(nullptr);
    qel::platform::setEngineInformation(nullptr);
    // Loading failed, so no module code is in the process and the checks below have no object.
    if (!library_) {
      return;
    }
    // Unloading now would leave the platform with objects whose code is gone. The return leaves
    // outcome_.unloaded false, which bars further cycles.
    if (!held.empty()) {
      journal_.error("not unloading " + modulePath_ + ": the platform still holds " +
                     joined(held, ", ") + "; the library stays loaded until the process ends");
      keepForTheRestOfTheProcess();
      fail(ExitCode::failed);
      return;
    }
    // Checked after the servers' shutdown, or their own threads could be taken for the module's.
    // One thread reads "1 thread that the module started still runs", two read "2 threads that the
    // module started still run".
    if (const std::size_t running = threadsStartedSinceLoad(); running != 0) {
      journal_.error("not unloading " + modulePath_ + ": " + plural(running, "thread") +
                     " that the module started still run" + (running == 1 ? "s" : "") +
                     " (unloading would pull the code from under " +
                     (running == 1 ? "it" : "them") +
                     "); the module must end its threads by terminateModule");
      keepForTheRestOfTheProcess();
      fail(ExitCode::unusable);
      return;
    }
    // Anything the servers still own is destroyed while the library's code is mapped. The
    // transition server goes before the action server it refers to, and engineInfo_ before the
    // member reference it was built from.
    transitionServer_.reset();
    engineInfo_.reset();
    actionServer_.reset();
    unload();
  }

  // The threads that run now and did not run before the library was
  // loaded: the host's own have all ended by now.
  [[nodiscard]] std::size_t threadsStartedSinceLoad() const {
    std::size_t started = 0;
    // A thread of the old set that has ended does not matter: with {100, 101} before and {100,
    // 105} now, the answer is 1.
    for (const long id : threadIds()) {
      started += threadsBeforeLoad_.count(id) == 0 ? 1 : 0;
    }
    return started;
  }

  // What the module still has in the servers (a notification that was never
  // reported keeps itself alive through its own callback) can be neither
  // released nor reported without running the module's code behind its back.
  // It stays reachable, with the library, until the process ends.
  void keepForTheRestOfTheProcess() {
    // Allocated once and never deleted, so not even static destruction at exit destroys what it
    // holds. shared_ptr<void> keeps each object's own deleter, which lets one vector hold all
    // three types.
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    kept->push_back(std::move(actionServer_));
    kept->push_back(std::move(engineInfo_));
    kept->push_back(std::move(transitionServer_));
  }

  // Describes each thing that forbids unloading. Zero counts add no entry, so an empty result
  // means that nothing stands in the way.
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
      // Announced as bounded because unloading may run the library's static destructors, which are
      // module code.
      enter("unload", true);
      library_->unload();
    } catch (const std::exception& e) {
      journal_.error("cannot unload " + modulePath_ + ": " + e.what() +
                     "; the library stays loaded until the process ends");
      fail(ExitCode::unusable);
      return;
    }
    // Set once unload() has returned without throwing, even if the loader keeps the library
    // mapped; the printed line tells the two cases apart.
    outcome_.unloaded = true;
    journal_.print("cycle " + std::to_string(number_) + ": unloaded " + modulePath_ +
                   (library_->stillMapped() ? " (the loader keeps it mapped)" : ""));
  }

  const int number_;
  const Options& options_;
  const std::string& modulePath_;
  const Scenario& scenario_;
  EventSink& sink_;
  // Declared before the servers, which are built with a reference to it: members are initialized
  // in this order and destroyed in reverse, so the journal exists before them and outlasts the
  // references held here.
  Journal journal_;
  Timeline& timeline_;
  Interruption& interruption_;
  // The place of the scenario step being performed.
  std::size_t place_ = 0;
  // The thread ids from just before loading, compared in threadsStartedSinceLoad().
  std::set<long> threadsBeforeLoad_;
  // Must precede the next two members, whose initializers use it. All three become null in
  // tearDown() when a library was loaded, either released or moved to the kept list.
  std::shared_ptr<ConfigureActionServer> actionServer_;
  std::shared_ptr<HostEngineInformation> engineInfo_;
  std::shared_ptr<HostTransitionServer> transitionServer_;
  // Empty until load() succeeds in opening the library, and for the whole cycle if it does not.
  std::optional<ModuleLibrary> library_;
  CycleOutcome outcome_;
};

}  // namespace

// Gives compact JSON, for example {"exitCode":0,"loaded":true,"unloaded":true}. The step and
// expectation numbers are left out, as they travel as events of their own.
std::string outcomeText(const CycleOutcome& outcome) {
  return nlohmann::json{
      {"exitCode", outcome.exitCode}, {"loaded", outcome.loaded}, {"unloaded", outcome.unloaded}}
      .dump();
}

void applyOutcome(CycleOutcome& outcome, std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so takes the branch below. That branch leaves loaded and unloaded as they were.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) {
    outcome.exitCode = worst(outcome.exitCode, ExitCode::unusable);
    return;
  }
  // The larger code wins, so a problem already noted in the outcome is not lowered by the record:
  // 2 noted and 1 read stays 2. A record without an exit code counts as unusable, and one without
  // the flags as neither loaded nor unloaded.
  outcome.exitCode = std::max(outcome.exitCode, parsed.value("exitCode", code(ExitCode::unusable)));
  outcome.loaded = parsed.value("loaded", false);
  outcome.unloaded = parsed.value("unloaded", false);
}

void runCycle(int number, const Options& options, const std::string& modulePath,
              const Scenario& scenario, EventSink& sink, Timeline& timeline,
              Interruption& interruption) {
  CycleRun(number, options, modulePath, scenario, sink, timeline, interruption).run();
}

}  // namespace jeq::host
