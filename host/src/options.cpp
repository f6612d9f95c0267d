#include "options.h"

#include <sstream>

#include <boost/program_options.hpp>

namespace jeq::host {
namespace {

namespace po = boost::program_options;

constexpr const char* kScenarioHelp =
    "\nScenario files (--scenario), one command a line, '#' starts a comment:\n"
    "  state <code>                    the engine enters transition state <code>\n"
    "  pause <ms>                      wait 0 to 60000 milliseconds\n"
    "  expect verdict SOMETHING_TO_DO  every client's verdict in the latest state\n"
    "  expect verdict NOTHING_TO_DO\n"
    "  expect starts|stops|reports|completions <n>\n"
    "                                  counts since the scenario began\n"
    "Each transition is settled (completions and reports have come) before the\n"
    "next line runs. Exit status: 0 all confirmed and held, 1 a failure or a\n"
    "failed expectation, 2 bad usage or input, or a module that cannot be used.\n";

struct RawOptions {
  int timeoutMs = 3000;
  int reportDelayMs = 5;
};

po::options_description describe(Options& o, RawOptions& raw) {
  po::options_description d(
      "Usage: jeq-host [options]\n"
      "Loads the configure transition-action module, drives its lifecycle, runs an\n"
      "engine scenario through it between its start and stop steps, and unloads it.\n"
      "Options");
  auto& a = o.actionServer;
  d.add_options()("help,h", "show this help and exit")(
      "module", po::value(&o.modulePath)->value_name("PATH"),
      "module library to load (default: the one built beside this program)")(
      "name", po::value(&o.moduleName)->value_name("NAME")->default_value(o.moduleName),
      "name of the module to ask GetKul2Module for")(
      "scenario", po::value(&o.scenarioPath)->value_name("FILE"),
      "scenario file to run (default: the built-in scenario)")(
      "cycles", po::value(&o.cycles)->value_name("N")->default_value(o.cycles),
      "repeat load, lifecycle, scenario and unload N times")(
      "timeout", po::value(&raw.timeoutMs)->value_name("MS")->default_value(raw.timeoutMs),
      "bound on waiting for a completion, for reports, and for active objects to end")(
      "report-delay",
      po::value(&raw.reportDelayMs)->value_name("MS")->default_value(raw.reportDelayMs),
      "delay before the reporting thread reports a start or stop done")(
      "report-inline", po::bool_switch(&a.reportInline),
      "report each start or stop done inside the request, on the caller's thread")(
      "fail-start", po::value(&a.failStart)->value_name("N"),
      "the Nth start request throws std::runtime_error")(
      "fail-stop", po::value(&a.failStop)->value_name("N"),
      "the Nth stop request throws std::runtime_error")(
      "never-report", po::value(&a.neverReport)->value_name("N"),
      "the Nth request (starts and stops counted together) is never reported; the "
      "library then stays loaded")(
      "trace-level", po::value(&o.traceLevel)->value_name("N")->default_value(o.traceLevel),
      "print the module's trace lines up to level N (2 shows the verdicts)")(
      "timeline", po::value(&o.timelinePath)->value_name("FILE"),
      "write the run as a Chrome trace-event JSON file (Perfetto, chrome://tracing)");
  return d;
}

// The first range violation, or empty.
std::string checkRanges(const Options& o, const RawOptions& raw) {
  const auto& a = o.actionServer;
  if (o.cycles < 1) {
    return "--cycles must be at least 1";
  }
  if (raw.timeoutMs < 1) {
    return "--timeout must be at least 1 millisecond";
  }
  if (raw.reportDelayMs < 0) {
    return "--report-delay must not be negative";
  }
  if (a.failStart < 0 || a.failStop < 0 || a.neverReport < 0) {
    return "--fail-start, --fail-stop and --never-report count requests from 1";
  }
  if (o.traceLevel < 0) {
    return "--trace-level must not be negative";
  }
  return {};
}

}  // namespace

ParsedCommandLine parseOptions(int argc, const char* const* argv) {
  ParsedCommandLine result;
  RawOptions raw;
  const po::options_description description = describe(result.options, raw);
  po::variables_map vm;
  try {
    const po::positional_options_description noPositionals;
    po::store(
        po::command_line_parser(argc, argv).options(description).positional(noPositionals).run(),
        vm);
    po::notify(vm);
  } catch (const po::error& e) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text = std::string(e.what()) + "; see jeq-host --help";
    return result;
  }
  if (vm.count("help") != 0) {
    std::ostringstream help;
    help << description << kScenarioHelp;
    result.outcome = ParsedCommandLine::Outcome::help;
    result.text = help.str();
    return result;
  }
  const std::string wrong = checkRanges(result.options, raw);
  if (!wrong.empty()) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text = wrong + "; see jeq-host --help";
    return result;
  }
  result.options.timeout = std::chrono::milliseconds(raw.timeoutMs);
  result.options.actionServer.reportDelay = std::chrono::milliseconds(raw.reportDelayMs);
  return result;
}

}  // namespace jeq::host
