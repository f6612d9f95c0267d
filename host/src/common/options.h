// The command line of jeq-host.
//
// parseOptions is a pure function of its arguments: it prints nothing and
// answers either the options to run with, the help text, the version, or one
// line of usage error. A lone positional argument is the scenario file.
#ifndef JEQ_HOST_COMMON_OPTIONS_H
#define JEQ_HOST_COMMON_OPTIONS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/platform/idle_policy.h"
#include "qel/platform/schedule.h"

namespace jeq::host {

// The action server that the engine serves when --action-server is not
// given: the one the configure module asks for.
inline constexpr const char* kDefaultActionServer = "JeqConfigureAction";

// The action servers the engine serves, how they answer, and the faults they
// rehearse; every server alike, the requests numbered across all of them.
struct ActionServerOptions {
  // The names served, each once, in the order given (--action-server).
  std::vector<std::string> names{kDefaultActionServer};
  std::chrono::milliseconds reportDelay{5};
  bool reportInline = false;
  // The number of the start (stop) request that throws, from 1; 0 for none.
  int failStart = 0;
  int failStop = 0;
  // The 1-based place, among all requests (starts and stops counted
  // together), of the one never reported; 0 for none.
  int neverReport = 0;
};

// --explore and --seed: the schedules to explore, one per cycle, and the seed
// they are drawn from.
struct ExploreOptions {
  // The number of schedules; 0 when the run does not explore.
  int schedules = 0;
  // The run's seed, and in its index the number of the first schedule
  // (schedule k of the run is number index + k - 1); a seed not given is
  // drawn by the caller.
  qel::platform::ScheduleSeed seed;
  bool seedGiven = false;
};

// Whether --memory-limit is applied in this build: not under AddressSanitizer
// or ThreadSanitizer, whose shadow memory is address space beyond any bound
// that would still catch a module.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryLimitApplies = false;
#else
inline constexpr bool kMemoryLimitApplies = true;
#endif

struct Options {
  // Empty: the module library built beside the program.
  std::string modulePath;
  // The default is the configure module's name: the host serves any
  // module, and this tree's by default.
  std::string moduleName = "JEQ_TA_CONFIGURE Module";
  // Empty: the built-in scenario.
  std::string scenarioPath;
  int cycles = 1;
  // Bound on each wait: a completion, the reports of a transition, the end
  // of the active objects before unloading.
  std::chrono::milliseconds timeout{3000};
  ActionServerOptions actionServer;
  int traceLevel = 0;
  // Empty: no timeline file.
  std::string timelinePath;
  // Empty: no summary file.
  std::string summaryJsonPath;
  // Errors and the summary only.
  bool quiet = false;
  // Bound on each lifecycle step, on GetKul2Module and on the library's
  // load and unload, in a cycle's worker.
  std::chrono::milliseconds stepTimeout{10000};
  // Run every cycle in the host's own process, without a worker.
  bool inProcess = false;
  // How the platform's active objects idle; set before the module's connect
  // step (--idle-policy adaptive|always|never).
  qel::platform::IdlePolicySettings idlePolicy;

  // The bound on a worker's address space, in MiB, set before the module is
  // loaded; 0 for none. Not applied in the host's own process (--in-process)
  // nor where kMemoryLimitApplies is false.
  int memoryLimitMiB = 4096;

  ExploreOptions explore;
  // The words of the command line, the program's first, for the line that
  // replays a schedule.
  std::vector<std::string> commandLine;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, version, usageError };
  Outcome outcome = Outcome::run;
  Options options;
  // The help text (help), the version line (version) or the one-line error
  // (usageError).
  std::string text;
};

// `defaultModule` is the module library loaded when --module is not given,
// as the help shows it.
ParsedCommandLine parseOptions(int argc, const char* const* argv, const std::string& defaultModule);

// The command line that replays schedule `schedule` of the run of
// `options` alone: its words with --explore and --seed taken out and
// "--explore 1 --seed SEED:SCHEDULE" added, each word quoted for a POSIX
// shell where it needs it.
std::string replayCommand(const Options& options, std::uint64_t schedule);

// The line that ends an explored run at its first failing schedule:
// "schedule 137 failed: DIAGNOSIS; replay: COMMAND".
std::string scheduleFailedLine(const Options& options, std::uint64_t schedule,
                               const std::string& diagnosis);

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_OPTIONS_H
