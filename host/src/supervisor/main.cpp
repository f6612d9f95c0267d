// jeq-host: loads the configure transition-action module as the controller
// does, drives its lifecycle, runs an engine scenario through it and unloads
// it, each cycle in a worker process of its own (see Supervisor), or, with
// --in-process, on its own main thread.
//
// The main thread runs the phases of runHost: inputs, outputs, cycles,
// report. Until the inputs are read the ending signals keep their default
// action, so that a wait there (a scenario on a terminal, a pipe or a FIFO)
// ends on them at once, before any output exists; from then on they are
// taken (takeSignals) and every wait of the run polls the signal inbox.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/exit_code.h"
#include "common/options.h"
#include "common/scenario.h"
#include "common/signals.h"
#include "common/text.h"
#include "common/thread_role.h"
#include "common/timeline.h"
#include "supervisor/file_identity.h"
#include "supervisor/output_file.h"
#include "supervisor/printer.h"
#include "supervisor/run_report.h"
#include "supervisor/summary.h"
#include "supervisor/supervisor.h"
#include "worker/cycle.h"
#include "worker/cycle_stage.h"
#include "worker/interrupt.h"
#include "worker/module_library.h"

namespace {

using jeq::host::code;
using jeq::host::ExitCode;
using jeq::host::Options;
using jeq::host::OutputFile;

std::string shown(const std::string& path) { return jeq::host::printable(path, std::string::npos); }

// Standard descriptors closed at start are opened on /dev/null, so that no
// file the run opens takes their place.
void reopenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

// "cycles 2 to 3", "cycle 3".
std::string cyclesFrom(int first, int last) {
  return first == last ? "cycle " + std::to_string(first)
                       : "cycles " + std::to_string(first) + " to " + std::to_string(last);
}

class Progress {
 public:
  Progress(jeq::host::Printer& printer, int cycles)
      : printer_(printer), cycles_(cycles), begin_(Clock::now()) {}

  void cycleDone(int n) {
    const double seconds = std::chrono::duration<double>(Clock::now() - begin_).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? n / seconds : 0.0);
    printer_.progress("cycle " + std::to_string(n) + " of " + std::to_string(cycles_) + " done, " +
                      rate + " cycles/s");
  }

 private:
  using Clock = std::chrono::steady_clock;
  jeq::host::Printer& printer_;
  const int cycles_;
  const Clock::time_point begin_;
};

// An output file of the run, as its messages name it.
struct OutputName {
  const char* what;
  const char* option;
  std::string Options::*path;
};
constexpr OutputName kTimelineFile{"timeline", "--timeline", &Options::timelinePath};
constexpr OutputName kSummaryFile{"summary", "--summary-json", &Options::summaryJsonPath};

std::string writeFailed(const OutputName& file, const jeq::host::Error& failed,
                        const Options& options) {
  return std::string("writing the ") + file.what + " file " + shown(options.*file.path) +
         " failed (" + failed.message() + "); pass a path on a writable disk with " + file.option;
}

std::string modulePath(const Options& options) {
  return options.modulePath.empty() ? jeq::host::defaultModulePath() : options.modulePath;
}

// The first pair of the run's files that are one, if any.
jeq::host::MaybeError clashingFiles(const Options& options) {
  struct Named {
    const char* option;
    std::string path;
  };
  const Named files[] = {{"--module", modulePath(options)},
                         {"--scenario", options.scenarioPath},
                         {"--timeline", options.timelinePath},
                         {"--summary-json", options.summaryJsonPath}};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    for (std::size_t j = i + 1; j < std::size(files); ++j) {
      if (!files[i].path.empty() && !files[j].path.empty() &&
          jeq::host::sameFile(files[i].path, files[j].path)) {
        return jeq::host::Error(std::string(files[i].option) + " and " + files[j].option +
                                " name one file, " + shown(files[j].path) +
                                "; give each a file of its own");
      }
    }
  }
  return {};
}

// Removes the summary file an earlier run left, so that none survives a
// run that writes none: only a regular file, and never one of the run's
// inputs (the module, the scenario).
void removeStaleSummary(const Options& options) {
  const std::string& path = options.summaryJsonPath;
  std::error_code ignored;
  if (path.empty() || !std::filesystem::is_regular_file(path, ignored) ||
      jeq::host::sameFile(path, modulePath(options)) ||
      (!options.scenarioPath.empty() && jeq::host::sameFile(path, options.scenarioPath))) {
    return;
  }
  std::filesystem::remove(path, ignored);
}

// The inputs of a run, checked before anything runs.
struct Inputs {
  jeq::host::Scenario scenario;
  std::string modulePath;
};

std::optional<Inputs> readInputs(const Options& options) {
  if (const jeq::host::MaybeError clash = clashingFiles(options)) {
    std::cerr << "jeq-host: " << clash->message() << '\n';
    return std::nullopt;
  }
  try {
    return Inputs{options.scenarioPath.empty() ? jeq::host::builtInScenario()
                                               : jeq::host::loadScenarioFile(options.scenarioPath),
                  modulePath(options)};
  } catch (const jeq::host::ScenarioError& e) {
    std::cerr << "jeq-host: " << e.what() << '\n';
    return std::nullopt;
  }
}

// Opens `file` for `name`, if the option was given, its waits woken by
// `wake`; answers false, saying why, when it cannot be.
bool openOutput(OutputFile& file, const OutputName& name, const Options& options, int wake) {
  const std::string& path = options.*name.path;
  if (path.empty()) {
    return true;
  }
  const jeq::host::MaybeError failed = file.open(path, wake);
  if (!failed) {
    return true;
  }
  if (file.noReader()) {
    std::cerr << "jeq-host: the " << name.what << " file " << shown(path)
              << " is a FIFO with no reader; start its reader first, or pass a regular file with "
              << name.option << '\n';
    return false;
  }
  std::cerr << "jeq-host: cannot write the " << name.what << " file " << shown(path) << " ("
            << failed->message() << "); pass a writable path with " << name.option << '\n';
  return false;
}

// The explorer's part of a run (--explore): each cycle runs one schedule,
// and the first that fails ends the run with one line that names it, says
// what failed and gives the command that replays it alone.
class Exploration {
 public:
  explicit Exploration(const Options& options) : options_(options) {}

  // Answers whether the run goes on after cycle `n`, which came to
  // `outcome`; prints the failure line when it does not.
  bool goOn(int n, const jeq::host::CycleOutcome& outcome, const jeq::host::RunReport& report,
            jeq::host::Printer& printer) const {
    if (options_.explore.schedules == 0 || outcome.exitCode == 0) {
      return true;
    }
    const std::uint64_t schedule = options_.explore.seed.index + static_cast<std::uint64_t>(n) - 1;
    const std::optional<jeq::host::FirstFailure> first = report.summary().firstFailure;
    printer.error(jeq::host::scheduleFailedLine(
        options_, schedule, first ? first->message : "exit " + std::to_string(outcome.exitCode)));
    if (n < options_.cycles) {
      printer.error("schedules " + std::to_string(schedule + 1) + " to " +
                    std::to_string(options_.explore.seed.index +
                                   static_cast<std::uint64_t>(options_.cycles) - 1) +
                    " not run: the explorer stops at the first schedule that fails");
    }
    return false;
  }

 private:
  const Options& options_;
};

// Runs the cycles in workers; answers the signal that interrupted the run.
int superviseCycles(const Options& options, const Inputs& inputs, jeq::host::Timeline& timeline,
                    jeq::host::RunReport& report, jeq::host::Printer& printer,
                    std::optional<Progress>& progress, jeq::host::SignalInbox& signals,
                    const Exploration& exploration) {
  jeq::host::Supervisor supervisor(options, inputs.modulePath, inputs.scenario, timeline, report,
                                   printer, signals);
  for (int n = 1; n <= options.cycles; ++n) {
    if (supervisor.interrupted()) {
      printer.error("interrupted; " + cyclesFrom(n, options.cycles) + " not run");
      break;
    }
    const jeq::host::CycleOutcome outcome = supervisor.runCycle(n);
    if (progress) {
      progress->cycleDone(n);
    }
    if (!exploration.goOn(n, outcome, report, printer)) {
      break;
    }
  }
  return supervisor.interruptedBy();
}

// Runs the cycles on this thread; answers the signal that interrupted the
// run.
int runCyclesInProcess(const Options& options, const Inputs& inputs, jeq::host::Timeline& timeline,
                       jeq::host::RunReport& report, jeq::host::Printer& printer,
                       std::optional<Progress>& progress, const Exploration& exploration) {
  jeq::host::Interruption interruption;
  const jeq::host::SignalWatch watch(interruption, [&printer](int signal) {
    printer.error(jeq::host::interruptAnnouncement(signal));
  });
  const jeq::host::CycleStage stage(options, report, timeline);
  for (int n = 1; n <= options.cycles; ++n) {
    if (interruption.requested()) {
      printer.error("interrupted; " + cyclesFrom(n, options.cycles) + " not run");
      break;
    }
    report.beginCycle(n);
    jeq::host::runCycle(n, options, inputs.modulePath, inputs.scenario, report, timeline,
                        interruption);
    const jeq::host::CycleOutcome last = report.endCycle(!interruption.requested());
    if (progress) {
      progress->cycleDone(n);
    }
    if (!exploration.goOn(n, last, report, printer)) {
      break;
    }
    if (!last.unloaded && n < options.cycles) {
      printer.error(cyclesFrom(n + 1, options.cycles) + " not run: " +
                    (last.loaded ? "the library stays loaded (see above), and a cycle needs a "
                                   "fresh load"
                                 : "the module library could not be loaded (see above)"));
      break;
    }
  }
  return interruption.signal();
}

// Says which rehearsed fault never fired: its request never came in any
// cycle of a run that was not interrupted.
void reportUnfiredFaults(const Options& options, jeq::host::RunReport& report) {
  const jeq::host::Counts most = report.mostInACycle();
  const auto& a = options.actionServer;
  struct Point {
    const char* option;
    int at;
    // `most.reports` holds the most requests, starts and stops together.
    int made;
    const char* what;
  };
  const Point points[] = {{"--fail-start", a.failStart, most.starts, "start"},
                          {"--fail-stop", a.failStop, most.stops, "stop"},
                          {"--never-report", a.neverReport, most.reports, "request"}};
  for (const Point& p : points) {
    if (p.at > p.made) {
      report.runError(std::string(p.option) + " " + std::to_string(p.at) +
                          " never fired: no cycle made more than " +
                          jeq::host::plural(static_cast<std::size_t>(p.made), p.what) +
                          "; give a number from 1 to " + std::to_string(std::max(p.made, 1)) +
                          ", or a scenario that makes more",
                      code(ExitCode::unusable));
    }
  }
}

// Writes the timeline and the summary file and prints the summary line;
// answers the run's exit status.
int finishRun(const Options& options, const Inputs& inputs, jeq::host::RunReport& report,
              jeq::host::Printer& printer, OutputFile& summaryFile) {
  if (const std::size_t dropped = report.droppedTimelineRecords(); dropped != 0) {
    report.runError("the worker's report is damaged or forged (" +
                        jeq::host::plural(dropped, "timeline record") +
                        " left out of the timeline, not being trace events); a module must never "
                        "write to the host's descriptors",
                    code(ExitCode::unusable));
  }
  if (const jeq::host::MaybeError failed = report.finishTimeline()) {
    report.runError(writeFailed(kTimelineFile, *failed, options), code(ExitCode::unusable));
  }
  if (const jeq::host::MaybeError failed = printer.outputFailure()) {
    report.runError("writing to the standard output failed (" + failed->message() +
                        "); the run went on, and its summary is in the files asked for",
                    code(ExitCode::unusable));
  }
  jeq::host::RunSummary summary = report.summary();
  if (summaryFile.isOpen()) {
    // The file states the exit code; a failure to write it raises it.
    summaryFile.write(jeq::host::summaryJson(summary, inputs.scenario, report.tallies())
                          .dump(1, ' ', false, nlohmann::json::error_handler_t::replace) +
                      "\n");
    if (const jeq::host::MaybeError failed = summaryFile.commit()) {
      report.runError(writeFailed(kSummaryFile, *failed, options), code(ExitCode::unusable));
      summary = report.summary();
    }
  }
  printer.summary(jeq::host::summaryLine(summary));
  return summary.exitCode;
}

// The options of the run: those given, with the seed of --explore drawn
// when none was given.
Options runOptions(const Options& given) {
  Options options = given;
  if (options.explore.schedules != 0 && !options.explore.seedGiven) {
    std::random_device device;
    constexpr unsigned kWord = 32;
    options.explore.seed.seed = (std::uint64_t{device()} << kWord) | device();
  }
  return options;
}

int runHost(const Options& given) {
  const Options options = runOptions(given);
  removeStaleSummary(options);
  const std::optional<Inputs> inputs = readInputs(options);
  if (!inputs) {
    return code(ExitCode::unusable);
  }
  jeq::host::takeSignals();
  std::optional<jeq::host::SignalInbox> signals;
  if (!options.inProcess) {
    signals.emplace();
  }
  const int wake = signals ? signals->fd() : -1;
  OutputFile timelineFile;
  OutputFile summaryFile;
  if (!openOutput(timelineFile, kTimelineFile, options, wake) ||
      !openOutput(summaryFile, kSummaryFile, options, wake)) {
    return code(ExitCode::unusable);
  }
  std::cout << std::flush;
  jeq::host::Printer printer(
      options.quiet, options.cycles > 1 && !options.quiet && isatty(STDERR_FILENO) != 0, wake);
  jeq::host::Timeline timeline;
  jeq::host::RunReport report(printer, timelineFile.isOpen() ? &timelineFile : nullptr,
                              options.cycles > 1 && options.explore.schedules == 0,
                              options.actionServer.names);
  const Exploration exploration(options);
  if (options.explore.schedules != 0) {
    printer.out("exploring " +
                jeq::host::plural(static_cast<std::size_t>(options.cycles), "schedule") +
                " from seed " + options.explore.seed.toString());
  }
  std::optional<Progress> progress;
  if (options.cycles > 1) {
    progress.emplace(printer, options.cycles);
  }
  const int signal = options.inProcess ? runCyclesInProcess(options, *inputs, timeline, report,
                                                            printer, progress, exploration)
                                       : superviseCycles(options, *inputs, timeline, report,
                                                         printer, progress, *signals, exploration);
  printer.endProgress();
  if (signal == 0) {
    reportUnfiredFaults(options, report);
  }
  report.setInterruptedBy(signal);
  return finishRun(options, *inputs, report, printer, summaryFile);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  reopenClosedStandardDescriptors();
  jeq::host::setThreadRole(jeq::host::ThreadRole::lifecycle);
  try {
    const jeq::host::ParsedCommandLine parsed =
        jeq::host::parseOptions(argc, argv, jeq::host::defaultModulePath());
    switch (parsed.outcome) {
      case jeq::host::ParsedCommandLine::Outcome::help:
      case jeq::host::ParsedCommandLine::Outcome::version:
        std::cout << parsed.text << std::flush;
        return code(ExitCode::ok);
      case jeq::host::ParsedCommandLine::Outcome::usageError:
        removeStaleSummary(parsed.options);
        std::cerr << "jeq-host: " << parsed.text << '\n';
        return code(ExitCode::unusable);
      case jeq::host::ParsedCommandLine::Outcome::run:
        break;
    }
    return runHost(parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "jeq-host: " << e.what() << "; check the options and the installation\n";
    return code(ExitCode::unusable);
  }
}
