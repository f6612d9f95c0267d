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
    "failed expectation, 2 bad usage or input, or a module that cannot be used,\n"
    "130 interrupted by SIGINT, 143 by SIGTERM (the run ends after the current\n"
    "transition with the remaining lifecycle steps; a second signal ends it at once).\n";

struct RawOptions {
  int timeoutMs = 3000;
  int reportDelayMs = 5;
};

po::options_description describe(Options& o, RawOptions& raw) {
  po::options_description d(
      "Usage: jeq-host [options] [SCENARIO-FILE]\n"
      "Loads the configure transition-action module, drives its lifecycle, runs an\n"
      "engine scenario through it between its start and stop steps, and unloads it.\n"
      "Options");
  auto& a = o.actionServer;
  d.add_options()("help,h", "show this help and exit")("version", "show the version and exit")(
      "module", po::value(&o.modulePath)->value_name("PATH"),
      "module library to load, a path (a bare name is taken from the working directory); "
      "default: the one named below")(
      "name", po::value(&o.moduleName)->value_name("NAME")->default_value(o.moduleName),
      "name of the module to ask GetKul2Module for")(
      "scenario", po::value(&o.scenarioPath)->value_name("FILE"),
      "scenario file to run, also given as the lone positional argument (default: the "
      "built-in scenario)")("cycles",
                            po::value(&o.cycles)->value_name("N")->default_value(o.cycles),
                            "repeat load, lifecycle, scenario and unload N times; N >= 1")(
      "timeout", po::value(&raw.timeoutMs)->value_name("MS")->default_value(raw.timeoutMs),
      "bound on waiting for a completion, for reports, and for active objects to end; "
      "MS >= 1")("report-delay",
                 po::value(&raw.reportDelayMs)->value_name("MS")->default_value(raw.reportDelayMs),
                 "delay before the reporting thread reports a start or stop done; MS >= 0")(
      "report-inline", po::bool_switch(&a.reportInline),
      "report each start or stop done inside the request, on the caller's thread")(
      "fail-start", po::value(&a.failStart)->value_name("N"),
      "start #N (the Nth start request of a cycle) throws std::runtime_error; N >= 1")(
      "fail-stop", po::value(&a.failStop)->value_name("N"),
      "stop #N (the Nth stop request of a cycle) throws std::runtime_error; N >= 1")(
      "never-report", po::value(&a.neverReport)->value_name("N"),
      "the Nth request of a cycle, starts and stops counted together, is never reported; "
      "the library then stays loaded and no further cycle runs; N >= 1")(
      "trace-level", po::value(&o.traceLevel)->value_name("N")->default_value(o.traceLevel),
      "print the module's trace lines up to level N (2 shows the verdicts); N >= 0")(
      "timeline", po::value(&o.timelinePath)->value_name("FILE"),
      "write the run as a Chrome trace-event JSON file (Perfetto, chrome://tracing), "
      "as it goes")("summary-json", po::value(&o.summaryJsonPath)->value_name("FILE"),
                    "write the summary's figures and each expectation's outcome as JSON")(
      "quiet,q", po::bool_switch(&o.quiet), "print only errors and the summary");
  return d;
}

// The first range violation, or empty.
std::string checkRanges(const Options& o, const RawOptions& raw, const po::variables_map& vm) {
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
  const auto given = [&vm](const char* name) { return vm.count(name) != 0; };
  if ((given("fail-start") && a.failStart < 1) || (given("fail-stop") && a.failStop < 1) ||
      (given("never-report") && a.neverReport < 1)) {
    return "--fail-start, --fail-stop and --never-report count requests from 1";
  }
  if (o.traceLevel < 0) {
    return "--trace-level must not be negative";
  }
  return {};
}

}  // namespace

ParsedCommandLine parseOptions(int argc, const char* const* argv,
                               const std::string& defaultModule) {
  ParsedCommandLine result;
  RawOptions raw;
  const po::options_description description = describe(result.options, raw);
  po::variables_map vm;
  try {
    po::positional_options_description positionals;
    positionals.add("scenario", 1);
    po::store(
        po::command_line_parser(argc, argv).options(description).positional(positionals).run(), vm);
    po::notify(vm);
  } catch (const po::too_many_positional_options_error&) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text =
        "only one argument without an option is taken, the scenario file; see "
        "jeq-host --help";
    return result;
  } catch (const po::error& e) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text = std::string(e.what()) + "; see jeq-host --help";
    return result;
  }
  if (vm.count("help") != 0) {
    std::ostringstream help;
    help << description << "\nDefault module library (--module):\n  " << defaultModule << '\n'
         << kScenarioHelp;
    result.outcome = ParsedCommandLine::Outcome::help;
    result.text = help.str();
    return result;
  }
  if (vm.count("version") != 0) {
    result.outcome = ParsedCommandLine::Outcome::version;
    result.text = std::string("jeq-host ") + JEQ_HOST_VERSION + "\n";
    return result;
  }
  const std::string wrong = checkRanges(result.options, raw, vm);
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
