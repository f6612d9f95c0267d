#include "worker/cycle.h"

#include <cxxabi.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "common/error.h"
#include "common/exit_code.h"
#include "common/text.h"
#include "common/thread_role.h"
#include "common/timeline.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"
#include "worker/action_server.h"
#include "worker/confirmation_check.h"
#include "worker/cycle_scheduler.h"
#include "worker/explored_road.h"
#include "worker/explored_schedule.h"
#include "worker/memory_limit.h"
#include "worker/module_library.h"
#include "worker/sanitizer_report.h"
#include "worker/scenario_run.h"
#include "worker/transition_server.h"
#include "worker/unload_check.h"

namespace jeq::host {
namespace {

using qel::platform::LifecycleStep;

// What is wrong with `module`, the handle GetKul2Module answered for
// `name`; nothing when it is the framework's handle of that name. Only the
// framework is asked: nothing of the handle is used before it is known.
MaybeError handleProblem(const qel::iface::kul2::IModule* module, const std::string& name) {
  if (module == qel::iface::kul2::Module::GetModule(name)) {
    return {};
  }
  for (const std::string& known : qel::platform::knownModules()) {
    if (qel::iface::kul2::Module::GetModule(known) == module) {
      return Error("GetKul2Module(\"" + printable(name) + "\") answered the module \"" +
                   printable(known) + "\"; it must answer the module of the name asked for");
    }
  }
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(module));
  return Error(std::string("GetKul2Module(\"") + printable(name) + "\") answered " + address +
               ", which is not the framework's handle of any module; it must answer "
               "Module::GetModule(name)");
}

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
        confirmations_(options.moduleName, number),
        timeline_(timeline),
        interruption_(interruption),
        scheduler_(options, options.explore.seed.index + static_cast<std::uint64_t>(number) - 1,
                   timeline),
        actionServer_(std::make_shared<EngineActionServers>(options.actionServer, journal_,
                                                            scheduler_.reserve("reporting"))),
        engineInfo_(std::make_shared<HostEngineInformation>(actionServer_)),
        transitionServer_(std::make_shared<HostTransitionServer>(
            journal_, *actionServer_, options.timeout, interruption,
            scheduler_.reserve("transition-server"))) {
    if (options.explore.schedules != 0) {
      schedule_.emplace(options.explore.seed.seed,
                        options.explore.seed.index + static_cast<std::uint64_t>(number) - 1,
                        options.actionServer.reportDelay, timeline);
      actionServer_->explore(*schedule_);
      road_.emplace(*schedule_, scenario, *transitionServer_, *actionServer_, journal_,
                    options.timeout);
    }
  }

  void run() {
    const OutOfMemoryWatch watch(*this);
    SanitizerWatch sanitizer([this](const std::string& summary) { sanitizerReport(summary); });
    qel::platform::setEngineInformation(engineInfo_);
    qel::platform::setTransitionActionServer(transitionServer_);
    threadsBeforeLoad_.emplace();
    qel::iface::kul2::IModule* module = load();
    if (module != nullptr) {
      driveLifecycle(*module);
    }
    tearDown();
    sanitizer.takeReport();
    if (journal_.counts().failures > 0) {
      fail(ExitCode::failed);
    }
    sink_.send(EventKind::outcome, outcomeText(outcome_));
  }

 private:
  // While it lives, and --memory-limit bounds the worker, the first
  // operator new that fails (on any thread) ends the cycle: the module ran
  // out of what it was allowed, and whatever it does next is no test of it.
  class OutOfMemoryWatch {
   public:
    explicit OutOfMemoryWatch(CycleRun& run) : installed_(memoryLimited(run.options_)) {
      if (installed_) {
        // NOLINTNEXTLINE(modernize-make-unique): left untouched, so not resident
        run.reserve_.reset(new char[kReserve]);
        running().store(&run, std::memory_order_release);
        std::set_new_handler(&outOfMemory);
      }
    }
    OutOfMemoryWatch(const OutOfMemoryWatch&) = delete;
    OutOfMemoryWatch& operator=(const OutOfMemoryWatch&) = delete;
    ~OutOfMemoryWatch() {
      if (installed_) {
        std::set_new_handler(nullptr);
        running().store(nullptr, std::memory_order_release);
      }
    }

   private:
    // Room given back for the cycle's last words.
    static constexpr std::size_t kReserve = std::size_t{1} << 20U;

    static std::atomic<CycleRun*>& running() {
      static std::atomic<CycleRun*> run{nullptr};
      return run;
    }

    // The first thread to get here ends the worker; any other waits for it.
    static void outOfMemory() {
      static std::atomic<bool> taken{false};
      CycleRun* const run = running().load(std::memory_order_acquire);
      if (run == nullptr || taken.exchange(true)) {
        for (;;) {
          ::pause();
        }
      }
      run->endOutOfMemory();
    }

    const bool installed_;
  };

  // Sends the out-of-memory line and an outcome straight to the sink (the
  // journal's lock may be held by the thread that failed) and ends the
  // worker as after any outcome.
  [[noreturn]] void endOutOfMemory() {
    reserve_.reset();
    sink_.send(EventKind::err,
               "the module ran out of the " + std::to_string(options_.memoryLimitMiB) +
                   " MiB allowed during " + place_.load() + " (cycle " + std::to_string(number_) +
                   "); raise --memory-limit if the module needs more");
    CycleOutcome outcome;
    outcome.exitCode = code(ExitCode::unusable);
    outcome.loaded = loaded_.load();
    sink_.send(EventKind::outcome, outcomeText(outcome));
    std::_Exit(code(ExitCode::ok));
  }

  void fail(ExitCode exit) { outcome_.exitCode = worst(outcome_.exitCode, exit); }

  // A sanitizer's report: a failure of the cycle. When the sanitizer ends
  // the host's own process (--in-process), the explorer's line is said here,
  // since the run will not go on to say it.
  void sanitizerReport(const std::string& summary) {
    journal_.failure("sanitizer report", summary + " (the sanitizer's report is above)");
    if (options_.inProcess && schedule_) {
      journal_.error(scheduleFailedLine(options_, schedule_->number(), summary));
    }
  }

  // Announces the place the cycle enters, a name of static storage;
  // `bounded`: by --step-timeout.
  void enter(const char* place, bool bounded) {
    place_.store(place);
    sink_.send(bounded ? EventKind::bounded : EventKind::unbounded, place);
  }

  // Loads the library and finds the module; null (and unusable) if either
  // fails.
  qel::iface::kul2::IModule* load() {
    try {
      enter("load", true);
      library_.emplace(modulePath_);
      outcome_.loaded = true;
      loaded_.store(true);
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
      const qel::iface::kul2::GetKul2ModuleFunction entry = library_->entryPoint();
      enter("GetKul2Module", true);
      module = entry(options_.moduleName);
    } catch (const std::exception& e) {
      journal_.error(std::string("cannot use the module library: ") + e.what() + useIt);
      fail(ExitCode::unusable);
      return nullptr;
    } catch (...) {
      endIfTheThreadEnds("GetKul2Module");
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
    if (const MaybeError problem = handleProblem(module, options_.moduleName)) {
      journal_.error("cannot use the module library: " + problem->message());
      fail(ExitCode::unusable);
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
      lifecycleRan_ = step == qel::platform::lifecycleOrder().back();
      ++outcome_.stepsConfirmed;
      sink_.send(EventKind::confirmed, qel::platform::stepName(step));
      confirmed.emplace_back(qel::platform::stepName(step));
      if (step == LifecycleStep::startModule) {
        printConfirmed(confirmed);
        enter("the scenario", false);
        if (!ScenarioRun(number_, scenario_, *transitionServer_, *actionServer_, options_.timeout,
                         journal_, timeline_, sink_, interruption_, road_ ? &*road_ : nullptr)
                 .run()) {
          fail(ExitCode::failed);
        }
      }
    }
    printConfirmed(confirmed);
  }

  // Runs one step; answers whether it was confirmed. Its span on the
  // timeline says whether it was, and why not.
  bool runStep(qel::iface::kul2::IModule& module, LifecycleStep step) {
    const std::string name = qel::platform::stepName(step);
    const std::string which = "step " + name + " of module \"" + options_.moduleName + "\"";
    enter(qel::platform::stepName(step), true);
    confirmations_.beginStep(step);
    const Timeline::Clock::time_point begin = Timeline::Clock::now();
    std::string problem;
    try {
      const bool confirmed = module.runStep(step);
      noteRegistrations(step);
      reportBreaches();
      if (confirmed) {
        markStep(name, begin, problem);
        return true;
      }
      problem = which + " returned without confirming; " + howToConfirm(step);
    } catch (const std::exception& e) {
      reportBreaches();
      problem = which + " threw: " + e.what() + "; fix the module's " + name;
    } catch (...) {
      endIfTheThreadEnds(name.c_str());
      reportBreaches();
      problem = "the module threw a non-standard exception during " + name + "; fix the module's " +
                name + " to throw only std::exception";
    }
    markStep(name, begin, problem);
    journal_.error(problem);
    fail(ExitCode::unusable);
    return false;
  }

  // The span of step `name` on the timeline; `problem` is empty for a
  // confirmed step.
  void markStep(const std::string& name, Timeline::Clock::time_point begin,
                const std::string& problem) {
    if (!timeline_.enabled()) {
      return;
    }
    nlohmann::json args = {{"cycle", number_}, {"confirmed", problem.empty()}};
    if (!problem.empty()) {
      args["error"] = problem;
    }
    timeline_.complete(currentThreadRole(), problem.empty() ? name : name + " (failed)", begin,
                       Timeline::Clock::now(), std::move(args));
  }

  // Notes in which step the clients registered since the last call were
  // registered (or forgets those unregistered since).
  void noteRegistrations(LifecycleStep step) {
    const std::size_t now = transitionServer_->registeredClients();
    while (registeredIn_.size() > now) {
      registeredIn_.pop_back();
    }
    registeredIn_.resize(now, step);
  }

  // Each confirmation that broke the rule since the last call is an error
  // of the module's: exit 2.
  void reportBreaches() {
    for (const std::string& breach : confirmations_.takeBreaches()) {
      journal_.error(breach);
      fail(ExitCode::unusable);
    }
  }

  // In a catch (...) handler: if what is caught is no C++ exception, it is
  // the unwinding of pthread_exit (or of a cancellation) during `place`. It
  // must not be stopped, and the lifecycle thread cannot go on, so the cycle
  // ends here with what it has: the worker as after any outcome, the host's
  // own process (--in-process) with exit 2. (Not caught as
  // abi::__forced_unwind&: that reference would bind to no object.)
  void endIfTheThreadEnds(const char* place) {
    if (abi::__cxa_current_exception_type() != nullptr) {
      return;
    }
    journal_.error(std::string("the module ended the lifecycle thread (pthread_exit) during ") +
                   place + " (cycle " + std::to_string(number_) +
                   "); a step must return to the framework, never end the thread it runs on");
    fail(ExitCode::unusable);
    sink_.send(EventKind::outcome, outcomeText(outcome_));
    std::_Exit(code(options_.inProcess ? ExitCode::unusable : ExitCode::ok));
  }

  void printConfirmed(std::vector<std::string>& confirmed) {
    if (confirmed.empty()) {
      return;
    }
    journal_.print("lifecycle [lifecycle]: " + joined(confirmed, ", ") + " confirmed");
    confirmed.clear();
  }

  // Stops the servers, checks that nothing of the module's is still held by
  // the platform and that no thread it started still runs, and only then
  // unloads the library.
  void tearDown() {
    enter("teardown", false);
    reportBreaches();
    transitionServer_->shutdown();
    if (lifecycleRan_) {
      if (road_) {
        road_->reportReleased();
      }
      reportStillHeld();
    }
    actionServer_->waitUntilReported(options_.timeout, &interruption_);
    actionServer_->shutdown();
    qel::platform::waitForNoActiveObjects(options_.timeout);
    const std::vector<std::string> held = stillHeld(*transitionServer_, *actionServer_);
    qel::platform::setTransitionActionServer(nullptr);
    qel::platform::setEngineInformation(nullptr);
    if (!library_) {
      return;
    }
    // The cycle's own references: engineInfo_, and actionServer_ with the
    // one engineInfo_ holds.
    const bool engineHeld = engineInfo_.use_count() > 1 || actionServer_.use_count() > 2;
    const std::string releaseProblem = lifecycleRan_ && actionServer_->heldNotifications().empty()
                                           ? jeq::host::releaseProblem(registeredIn_, engineHeld)
                                           : std::string();
    if (!releaseProblem.empty()) {
      journal_.error(releaseProblem + " (cycle " + std::to_string(number_) + ")");
      fail(ExitCode::unusable);
      if (!held.empty()) {
        keepForTheRestOfTheProcess();
        return;
      }
    } else if (!held.empty() && !lifecycleRan_) {
      journal_.print("cycle " + std::to_string(number_) + ": not unloading " + modulePath_ +
                     ": the lifecycle stopped early and the platform still holds " +
                     joined(held, ", ") + "; the library stays loaded until the process ends");
      keepForTheRestOfTheProcess();
      return;
    } else if (!held.empty()) {
      journal_.error("not unloading " + modulePath_ + ": the platform still holds " +
                     joined(held, ", ") + "; the library stays loaded until the process ends");
      keepForTheRestOfTheProcess();
      fail(ExitCode::failed);
      return;
    }
    if (const std::size_t running = threadsBeforeLoad_->startedSinceWithin(options_.timeout);
        running != 0) {
      journal_.error("not unloading " + modulePath_ + ": " + plural(running, "thread") +
                     " that the module started still run" + (running == 1 ? "s" : "") +
                     " (unloading would pull the code from under " +
                     (running == 1 ? "it" : "them") +
                     "); the module must end its threads by terminateModule");
      keepForTheRestOfTheProcess();
      fail(ExitCode::unusable);
      return;
    }
    transitionServer_.reset();
    engineInfo_.reset();
    actionServer_.reset();
    unload();
  }

  // Reports the requests the scenario left held, now that the client is
  // unregistered and released: such a report must be harmless, and its
  // completion may be dropped.
  void reportStillHeld() {
    if (actionServer_->heldPlaces().empty()) {
      return;
    }
    enter("the reports after the client's release", false);
    journal_.print("cycle " + std::to_string(number_) + ": reporting the requests still held (" +
                   actionServer_->heldText() + ") after the client was released");
    if (!actionServer_->reportAllHeld(options_.timeout)) {
      journal_.failure("report did not return",
                       "serverDone of a request still held did not return within " +
                           std::to_string(options_.timeout.count()) +
                           " ms of its report after the client was released; the module's "
                           "callback blocks (raise --timeout if it is merely slow)");
    }
    enter("teardown", false);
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

  void unload() {
    try {
      enter("unload", true);
      library_->unload();
    } catch (const std::exception& e) {
      journal_.error("cannot unload " + modulePath_ + ": " + e.what() +
                     "; the library stays loaded until the process ends");
      fail(ExitCode::unusable);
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
  EventSink& sink_;
  Journal journal_;
  ConfirmationCheck confirmations_;
  Timeline& timeline_;
  Interruption& interruption_;
  std::optional<ThreadCensus> threadsBeforeLoad_;
  // The schedule's decisions and its token scheduler, when the cycle
  // explores; both outlive the servers.
  std::optional<ExploredSchedule> schedule_;
  CycleScheduler scheduler_;
  std::shared_ptr<EngineActionServers> actionServer_;
  std::shared_ptr<HostEngineInformation> engineInfo_;
  std::shared_ptr<HostTransitionServer> transitionServer_;
  std::optional<ExploredRoad> road_;
  std::optional<ModuleLibrary> library_;
  CycleOutcome outcome_;
  // Whether every step ran and was confirmed.
  bool lifecycleRan_ = false;
  // For the out-of-memory end, which may come on any thread: the place
  // entered last, whether the library was loaded, and memory to free first.
  std::atomic<const char*> place_{"load"};
  std::atomic<bool> loaded_{false};
  std::unique_ptr<char[]> reserve_;
  // The step in which each client now registered was registered, in order.
  std::vector<LifecycleStep> registeredIn_;
};

}  // namespace

void runCycle(int number, const Options& options, const std::string& modulePath,
              const Scenario& scenario, EventSink& sink, Timeline& timeline,
              Interruption& interruption) {
  CycleRun(number, options, modulePath, scenario, sink, timeline, interruption).run();
}

}  // namespace jeq::host
