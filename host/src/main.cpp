// jeq-host: loads the configure transition-action module as the controller
// does, drives its lifecycle, runs an engine scenario through it and unloads
// it. The main thread is the "lifecycle" thread; SIGINT and SIGTERM are taken
// by a thread of their own (see SignalWatch).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>

#include "cycle.h"
#include "interrupt.h"
#include "journal.h"
#include "module_library.h"
#include "options.h"
#include "qel/platform/trace.h"
#include "scenario.h"
#include "summary.h"
#include "text.h"
#include "thread_role.h"
#include "timeline.h"

namespace {

using jeq::host::Journal;
using jeq::host::Options;
using jeq::host::Timeline;

constexpr int kUsageError = 2;

void installTraceSink(Journal& journal, int level) {
  qel::platform::setTraceLevel(level);
  qel::platform::setTraceSink([&journal](const qel::platform::TraceRecord& record) {
    const jeq::host::ThreadRole role = jeq::host::currentThreadRole();
    if (journal.timeline().enabled()) {
      journal.timeline().instant(role, "trace", Timeline::Clock::now(),
                                 {{"message", record.message}, {"function", record.function}});
    }
    journal.print(std::string("trace [") + jeq::host::roleName(role) + "] " +
                  qel::platform::formatTraceRecord(record));
  });
}

std::string shown(const std::string& path) { return jeq::host::printable(path, std::string::npos); }

std::string reason(int error) { return std::generic_category().message(error); }

// A file the run's summary is written to at its end; opened at the start, so
// that a bad path is refused before anything runs.
class SummaryFile {
 public:
  SummaryFile() = default;
  SummaryFile(const SummaryFile&) = delete;
  SummaryFile& operator=(const SummaryFile&) = delete;
  ~SummaryFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }

  // Answers empty, or the system's reason for failing.
  std::string open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr ? std::string() : reason(errno);
  }
  [[nodiscard]] bool isOpen() const { return file_ != nullptr; }

  // Writes `text` and closes the file; answers empty, or the system's reason.
  std::string writeAndClose(const std::string& text) {
    std::FILE* file = std::exchange(file_, nullptr);
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      error = errno;
    }
    if (std::fclose(file) != 0 && error == 0) {
      error = errno;
    }
    return error == 0 ? std::string() : reason(error);
  }

 private:
  std::FILE* file_ = nullptr;
};

// "cycles 2 to 3", "cycle 3".
std::string cyclesFrom(int first, int last) {
  return first == last ? "cycle " + std::to_string(first)
                       : "cycles " + std::to_string(first) + " to " + std::to_string(last);
}

// Why the cycles after `last` do not run.
std::string notRunReason(const jeq::host::CycleOutcome& last) {
  return last.loaded ? "the library stays loaded (see above), and a cycle needs a fresh load"
                     : "the module library could not be loaded (see above)";
}

class Progress {
 public:
  Progress(Journal& journal, int cycles, bool shown)
      : journal_(journal), cycles_(cycles), shown_(shown), begin_(Clock::now()) {}

  void cycleDone(int n) {
    if (!shown_) {
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin_).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? n / seconds : 0.0);
    journal_.progress("cycle " + std::to_string(n) + " of " + std::to_string(cycles_) + " done, " +
                      rate + " cycles/s");
  }

  void end() { journal_.endProgress(); }

 private:
  using Clock = std::chrono::steady_clock;
  Journal& journal_;
  const int cycles_;
  const bool shown_;
  const Clock::time_point begin_;
};

// An output file of the run, as its messages name it.
struct OutputFile {
  const char* what;
  const char* option;
  // A pointer to a member, so that one constant can name the file before any options exist; it is
  // applied later as options.*path.
  std::string Options::*path;
};
constexpr OutputFile kTimelineFile{"timeline", "--timeline", &Options::timelinePath};
constexpr OutputFile kSummaryFile{"summary", "--summary-json", &Options::summaryJsonPath};

// Says why `file` could not be opened (`failed`, the system's reason), if
// it could not; answers whether it was.
bool opened(const std::string& failed, const OutputFile& file, const Options& options) {
  if (failed.empty()) {
    return true;
  }
  std::cerr << "jeq-host: cannot write the " << file.what << " file " << shown(options.*file.path)
            << " (" << failed << "); pass a writable path with " << file.option << '\n';
  return false;
}

std::string writeFailed(const OutputFile& file, const std::string& failed, const Options& options) {
  return std::string("writing the ") + file.what + " file " + shown(options.*file.path) +
         " failed (" + failed + "); pass a path on a writable disk with " + file.option;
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
  Timeline timeline;
  if (!options.timelinePath.empty() &&
      !opened(timeline.open(options.timelinePath), kTimelineFile, options)) {
    return kUsageError;
  }
  SummaryFile summaryFile;
  if (!options.summaryJsonPath.empty() &&
      !opened(summaryFile.open(options.summaryJsonPath), kSummaryFile, options)) {
    return kUsageError;
  }
  const std::string modulePath =
      options.modulePath.empty() ? jeq::host::defaultModulePath() : options.modulePath;

  Journal journal(std::cout, std::cerr, timeline, {options.quiet, options.cycles > 1});
  jeq::host::Interruption interruption;
  const jeq::host::SignalWatch watch(interruption, [&journal](int signal) {
    journal.error(std::string(jeq::host::signalName(signal)) +
                  " received; ending the run after the current transition (send it again to "
                  "end at once)");
  });
  installTraceSink(journal, options.traceLevel);

  jeq::host::RunSummary summary;
  jeq::host::ExpectationTallies tallies;
  Progress progress(journal, options.cycles,
                    options.cycles > 1 && !options.quiet && isatty(STDERR_FILENO) != 0);
  for (int n = 1; n <= options.cycles; ++n) {
    if (interruption.requested()) {
      journal.error("interrupted; " + cyclesFrom(n, options.cycles) + " not run");
      break;
    }
    summary.last =
        jeq::host::runCycle(n, options, modulePath, scenario, journal, interruption, tallies);
    ++summary.cycles;
    summary.total += summary.last.counts;
    summary.expectationsHeld += summary.last.expectationsHeld;
    summary.expectationsFailed += summary.last.expectationsFailed;
    summary.exitCode = std::max(summary.exitCode, summary.last.exitCode);
    if (const std::string difference = journal.endCycle(); !difference.empty()) {
      journal.error(difference);
      summary.exitCode = std::max(summary.exitCode, 1);
    }
    timeline.flush();
    progress.cycleDone(n);
    if (!summary.last.unloaded && n < options.cycles) {
      journal.error(cyclesFrom(n + 1, options.cycles) + " not run: " + notRunReason(summary.last));
      break;
    }
  }
  progress.end();
  qel::platform::setTraceSink({});
  qel::platform::setTraceLevel(0);

  summary.interruptedBy = interruption.signal();
  if (summary.interruptedBy != 0) {
    summary.exitCode = 128 + summary.interruptedBy;
  }
  if (const std::string failed = timeline.close(); !failed.empty()) {
    journal.error(writeFailed(kTimelineFile, failed, options));
    summary.exitCode = std::max(summary.exitCode, kUsageError);
  }
  if (summaryFile.isOpen()) {
    // The file states the exit code; a failure to write it cannot change it.
    const std::string text = jeq::host::summaryJson(summary, scenario, tallies)
                                 .dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const std::string failed = summaryFile.writeAndClose(text + "\n"); !failed.empty()) {
      journal.error(writeFailed(kSummaryFile, failed, options));
      summary.exitCode = std::max(summary.exitCode, kUsageError);
    }
  }
  journal.summary(jeq::host::summaryLine(summary));
  return summary.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  jeq::host::setThreadRole(jeq::host::ThreadRole::lifecycle);
  try {
    const jeq::host::ParsedCommandLine parsed =
        jeq::host::parseOptions(argc, argv, jeq::host::defaultModulePath());
    switch (parsed.outcome) {
      case jeq::host::ParsedCommandLine::Outcome::help:
      case jeq::host::ParsedCommandLine::Outcome::version:
        std::cout << parsed.text;
        return 0;
      case jeq::host::ParsedCommandLine::Outcome::usageError:
        std::cerr << "jeq-host: " << parsed.text << '\n';
        return kUsageError;
      case jeq::host::ParsedCommandLine::Outcome::run:
        break;
    }
    return runHost(parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "jeq-host: " << e.what() << "; check the options and the installation\n";
    return kUsageError;
  }
}
