// jeq-host: loads the configure transition-action module as the controller
// does, drives its lifecycle, runs an engine scenario through it and unloads
// it. The main thread is the "lifecycle" thread.
#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cycle.h"
#include "journal.h"
#include "module_library.h"
#include "options.h"
#include "qel/platform/module_framework.h"
#include "qel/platform/trace.h"
#include "scenario.h"
#include "thread_role.h"
#include "timeline.h"

namespace {

using jeq::host::CycleOutcome;
using jeq::host::Journal;
using jeq::host::Options;
using jeq::host::Timeline;

constexpr int kUsageError = 2;

void installTraceSink(Journal& journal, int level) {
  qel::platform::setTraceLevel(level);
  qel::platform::setTraceSink([&journal](const qel::platform::TraceRecord& record) {
    const jeq::host::ThreadRole role = jeq::host::currentThreadRole();
    journal.timeline().instant(role, "trace", Timeline::Clock::now(),
                               {{"message", record.message}, {"function", record.function}});
    journal.print(std::string("trace [") + jeq::host::roleName(role) + "] " +
                  qel::platform::formatTraceRecord(record));
  });
}

// Compares a later cycle's lines with the first cycle's; answers whether
// they are the same, and reports the first difference.
bool sameAsFirst(int number, const CycleOutcome& first, const CycleOutcome& later,
                 Journal& journal) {
  const auto& a = first.transitionLines;
  const auto& b = later.transitionLines;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string was = i < a.size() ? a[i] : "(nothing)";
    const std::string is = i < b.size() ? b[i] : "(nothing)";
    if (was != is) {
      std::string message = "cycle " + std::to_string(number) + " differs from cycle 1: \"";
      message += is;
      message += "\" where cycle 1 had \"";
      message += was;
      message += "\"; every cycle must give the same results";
      journal.error(message);
      return false;
    }
  }
  return true;
}

std::string count(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void printSummary(Journal& journal, int cycles, const CycleOutcome& last, int exitCode) {
  const jeq::host::Counts& c = last.counts;
  const char* library = !last.loaded ? "not loaded" : last.unloaded ? "unloaded" : "left loaded";
  journal.print("summary: " + count(cycles, "cycle") + "; " + count(c.transitions, "transition") +
                ", " + count(c.starts, "start") + ", " + count(c.stops, "stop") + ", " +
                count(c.reports, "report") + ", " + count(c.completions, "completion") + ", " +
                count(c.failures, "failure") + (cycles == 1 ? "" : " in the last cycle") + "; " +
                std::to_string(last.stepsConfirmed) + " of " +
                std::to_string(qel::platform::kLifecycleStepCount) + " steps confirmed; " +
                std::to_string(last.expectationsHeld) + " of " +
                std::to_string(last.expectationsHeld + last.expectationsFailed) +
                " expectations held; library " + library + "; exit " + std::to_string(exitCode));
}

int runHost(const Options& options) {
  jeq::host::Scenario scenario;
  try {
    scenario = options.scenarioPath.empty() ? jeq::host::builtInScenario()
                                            : jeq::host::loadScenarioFile(options.scenarioPath);
  } catch (const jeq::host::ScenarioError& e) {
    std::cerr << "jeq-host: " << e.what() << '\n';
    return kUsageError;
  }
  std::ofstream timelineFile;
  if (!options.timelinePath.empty()) {
    timelineFile.open(options.timelinePath);
    if (!timelineFile) {
      std::cerr << "jeq-host: cannot write the timeline file " << options.timelinePath
                << "; pass a writable path with --timeline\n";
      return kUsageError;
    }
  }
  const std::string modulePath =
      options.modulePath.empty() ? jeq::host::defaultModulePath() : options.modulePath;

  Timeline timeline;
  Journal journal(std::cout, std::cerr, timeline);
  installTraceSink(journal, options.traceLevel);

  int exitCode = 0;
  CycleOutcome first;
  CycleOutcome last;
  int cyclesRun = 0;
  for (int n = 1; n <= options.cycles; ++n) {
    last = jeq::host::runCycle(n, options, modulePath, scenario, journal);
    ++cyclesRun;
    exitCode = std::max(exitCode, last.exitCode);
    if (n == 1) {
      first = last;
    } else if (!sameAsFirst(n, first, last, journal)) {
      exitCode = std::max(exitCode, 1);
    }
    if (!last.unloaded) {
      break;
    }
  }
  printSummary(journal, cyclesRun, last, exitCode);

  qel::platform::setTraceSink({});
  qel::platform::setTraceLevel(0);
  if (timelineFile.is_open()) {
    timelineFile << timeline.toJson().dump(1) << '\n';
    if (!timelineFile.flush()) {
      std::cerr << "jeq-host: writing the timeline file " << options.timelinePath
                << " failed; pass a path on a writable disk with --timeline\n";
      return kUsageError;
    }
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  jeq::host::setThreadRole(jeq::host::ThreadRole::lifecycle);
  const jeq::host::ParsedCommandLine parsed = jeq::host::parseOptions(argc, argv);
  switch (parsed.outcome) {
    case jeq::host::ParsedCommandLine::Outcome::help:
      std::cout << parsed.text;
      return 0;
    case jeq::host::ParsedCommandLine::Outcome::usageError:
      std::cerr << "jeq-host: " << parsed.text << '\n';
      return kUsageError;
    case jeq::host::ParsedCommandLine::Outcome::run:
      break;
  }
  try {
    return runHost(parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "jeq-host: " << e.what() << "; check the options and the installation\n";
    return kUsageError;
  }
}
