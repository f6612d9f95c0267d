/*
 * Turns the program's arguments into settings to run with, or into a help, version or one-line
 * error text, and builds the command that repeats one schedule of an exploring run. The option
 * table is bound to fields of Options and of a scratch RawOptions, which Boost fills in notify
 * once the parse has succeeded. The range checks and then the exploration checks work on the
 * filled fields, and the scratch milliseconds are converted last. When Boost refuses the line, a
 * second, lenient parse tries to recover the file paths. The replay command is built from the
 * words saved after a successful parse.
 */
#include "common/options.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "common/error.h"
#include "common/text.h"

namespace jeq::host {
namespace {

namespace po = boost::program_options;

// Plain text that nothing here ties to the code it describes, so a changed limit, command or
// status must be changed here by hand. The interrupt statuses are 128 plus the signal's number:
// 128 + 1 for SIGHUP, 128 + 2 for SIGINT, 128 + 15 for SIGTERM.
constexpr const char* kScenarioHelp =
    "\nScenario files (--scenario), one command a line (up to 1 MiB a line, up to\n"
    "1,000,000 commands, 10,000,000 lines and 256 MiB), '#' starts a comment:\n"
    "  state <code>                    the engine enters transition state <code>\n"
    "  pause <ms>                      wait 0 to 60000 milliseconds\n"
    "  expect verdict SOMETHING_TO_DO  every client's verdict in the latest state\n"
    "  expect verdict NOTHING_TO_DO\n"
    "  expect starts|stops|reports|completions <n>\n"
    "                                  counts since the scenario began, 0 to 2147483647\n"
    "Each transition is settled (completions and reports have come) before the\n"
    "next line runs. Each cycle runs in a worker process of its own, so that a\n"
    "module that crashes, exits or hangs is named, with the step it was in, and\n"
    "the run still ends with its summary. Exit status: 0 all confirmed and held,\n"
    "1 a failure or a failed expectation, 2 bad usage or input, or a module that\n"
    "cannot be used, 129 interrupted by SIGHUP, 130 by SIGINT, 143 by SIGTERM (the\n"
    "run ends after the current transition with the remaining lifecycle steps; a\n"
    "second signal ends it at once, with its summary).\n";

// The upper end of the numeric ranges. No check compares against it: the options are parsed as
// int, so a larger number already fails in Boost's conversion and is reported through numberError.
constexpr int kMaxInt = std::numeric_limits<int>::max();

// A numeric option: its name, where it goes, and its range.
struct Number {
  // Without the leading dashes, since it serves both as the key into the variables_map and as the
  // name in the message.
  const char* name;
  int* value;
  // The least value accepted, itself included.
  int least;
};

// Values that need a conversion or a check before they go into Options. The defaults here are the
// ones in force: the help prints them, and parseOptions writes the three times over those of
// Options after a successful parse, so a default changed only in Options has no effect on it.
struct RawOptions {
  int timeoutMs = 3000;
  int reportDelayMs = 5;
  int stepTimeoutMs = 10000;
  std::string idlePolicy = "adaptive";
  std::vector<std::string> actionServers;
  std::string seed;
};

// The words of --idle-policy and the settings each stands for.
struct IdlePolicyWord {
  const char* word;
  // A function rather than a value, so that the table can stay constexpr and the settings are made
  // only for the word that was chosen.
  qel::platform::IdlePolicySettings (*settings)();
};

qel::platform::IdlePolicySettings adaptivePolicy() { return {}; }

// Starts from the default settings and changes the mode alone.
qel::platform::IdlePolicySettings neverSpin() {
  qel::platform::IdlePolicySettings settings;
  settings.mode = qel::platform::IdlePolicySettings::Mode::kNever;
  return settings;
}

// A new word needs an entry here, and also a mention in the help text and in the error of
// checkRanges, which spell the words out. The default in RawOptions is looked up in this table
// too, so it has to stay one of its words.
constexpr IdlePolicyWord kIdlePolicies[] = {{"adaptive", adaptivePolicy},
                                            {"always", qel::platform::latencyAtAnyPrice},
                                            {"never", neverSpin}};

// For example, range(1) gives "1 to 2147483647".
std::string range(int least) { return std::to_string(least) + " to " + std::to_string(kMaxInt); }

// The least --memory-limit but 0: the worker's own threads and libraries take
// some tens of MiB of address space before the module is loaded.
constexpr int kLeastMemoryLimitMiB = 64;

std::string memoryLimitRange() { return "0 (none) or " + range(kLeastMemoryLimitMiB); }

// Builds the option table over `o` and `raw`. Boost keeps the pointers given to po::value and
// writes through them in notify, so both objects must outlive the parse. Defaults are taken from
// the fields' present values, which keeps the help in step with the structs. The composed help
// texts are temporaries whose c_str() is valid only until the end of the statement; that is enough
// because Boost copies the description.
po::options_description describe(Options& o, RawOptions& raw) {
  po::options_description d(
      "Usage: jeq-host [options] [SCENARIO-FILE]\n"
      "Loads a module library as the controller does (by default the configure\n"
      "transition-action module), drives the module's lifecycle, runs an engine\n"
      "scenario through it between its start and stop steps, and unloads it.\n"
      "Options");
  auto& a = o.actionServer;
  d.add_options()("help,h", "show this help and exit")("version", "show the version and exit")(
      "module", po::value(&o.modulePath)->value_name("PATH"),
      "module library to load, a path to a regular file (a bare name is taken from the working "
      "directory); default: the one named below")(
      "name", po::value(&o.moduleName)->value_name("NAME")->default_value(o.moduleName),
      "name of the module to ask GetKul2Module for; the default is the configure module's")(
      "scenario", po::value(&o.scenarioPath)->value_name("FILE"),
      "scenario file to run, also given as the lone positional argument (default: the "
      "built-in scenario)")(
      "cycles", po::value(&o.cycles)->value_name("N")->default_value(o.cycles),
      ("repeat load, lifecycle, scenario and unload N times, each in a fresh worker; N: " +
       range(1))
          .c_str())(
      "timeout", po::value(&raw.timeoutMs)->value_name("MS")->default_value(raw.timeoutMs),
      ("bound on waiting for a completion, for reports, and for active objects to end; MS: " +
       range(1))
          .c_str())(
      "step-timeout",
      po::value(&raw.stepTimeoutMs)->value_name("MS")->default_value(raw.stepTimeoutMs),
      ("bound on each lifecycle step, on GetKul2Module and on the library's load and unload; "
       "past it the worker is killed and the step named; MS: " +
       range(1))
          .c_str())(
      "action-server", po::value(&raw.actionServers)->value_name("NAME")->composing(),
      "an action server the engine serves, by the name a module asks for; repeat it for "
      "several, each with the behaviour and faults below (requests numbered across all of "
      "them); default: JeqConfigureAction")(
      "report-delay",
      po::value(&raw.reportDelayMs)->value_name("MS")->default_value(raw.reportDelayMs),
      ("delay before the reporting thread reports a start or stop done; MS: " + range(0)).c_str())(
      "report-inline", po::bool_switch(&a.reportInline),
      "report each start or stop done inside the request, on the caller's thread "
      "(not with --report-delay)")(
      "fail-start", po::value(&a.failStart)->value_name("N"),
      ("start #N (the Nth start request of a cycle) throws std::runtime_error; N: " + range(1))
          .c_str())(
      "fail-stop", po::value(&a.failStop)->value_name("N"),
      ("stop #N (the Nth stop request of a cycle) throws std::runtime_error; N: " + range(1))
          .c_str())(
      "never-report", po::value(&a.neverReport)->value_name("N"),
      ("the Nth request of a cycle, starts and stops counted together, is never reported; "
       "the library then stays loaded; N: " +
       range(1))
          .c_str())(
      "trace-level", po::value(&o.traceLevel)->value_name("N")->default_value(o.traceLevel),
      ("print the module's trace lines up to level N (2 shows the verdicts); N: " + range(0))
          .c_str())(
      "timeline", po::value(&o.timelinePath)->value_name("FILE"),
      "write the run as a Chrome trace-event JSON array (Perfetto, chrome://tracing), as it "
      "goes, into FILE.partial.XXXXXX beside FILE, renamed to FILE at the end; a viewer loads "
      "it even when cut short")(
      "summary-json", po::value(&o.summaryJsonPath)->value_name("FILE"),
      "write the summary's figures and each expectation's outcome as JSON")(
      "in-process", po::bool_switch(&o.inProcess),
      "run every cycle in this process, without a worker (for debuggers and valgrind): "
      "a module that crashes, exits or hangs then takes the host with it, and "
      "--step-timeout is not applied")(
      "idle-policy", po::value(&raw.idlePolicy)->value_name("WHEN")->default_value(raw.idlePolicy),
      "when the active objects' threads spin for work before they sleep: adaptive (when recent "
      "gaps say work comes within the spin, within a CPU budget), always (latency at any price) "
      "or never")("quiet,q", po::bool_switch(&o.quiet), "print only errors and the summary");
  d.add_options()(
      "memory-limit",
      po::value(&o.memoryLimitMiB)->value_name("MB")->default_value(o.memoryLimitMiB),
      (std::string("bound on each worker's address space, in MiB, set before the module is "
                   "loaded; an allocation that fails past it ends the cycle, naming the step; "
                   "not applied with --in-process") +
       (kMemoryLimitApplies ? "" : ", nor in this sanitizer build") + "; MB: " + memoryLimitRange())
          .c_str());
  d.add_options()(
      "explore", po::value(&o.explore.schedules)->value_name("N"),
      ("run N schedules of the scenario, one per cycle, each drawn from the seed: where each "
       "request is reported (inside it, on the reporting thread after a delay up to "
       "--report-delay, or held and reported later, out of order, after later transitions or "
       "after the client is released), whether a transition waits for the earlier ones, and "
       "which platform thread runs next; the first schedule that fails ends the run with a "
       "line that replays it; N: " +
       range(1))
          .c_str())(
      "seed", po::value(&raw.seed)->value_name("SEED[:N]"),
      "the seed of --explore in hexadecimal, and the number of its first schedule (default 0); "
      "default: drawn and printed");
  return d;
}

// The first range violation, if any.
MaybeError checkRanges(Options& o, RawOptions& raw, const po::variables_map& vm) {
  auto& a = o.actionServer;
  // True only for an option the user wrote. Options with a default are in the map either way, so
  // count() alone cannot tell; those without one, such as fail-start, are missing from it when not
  // written.
  const auto given = [&vm](const char* name) {
    return vm.count(name) != 0 && !vm[name].defaulted();
  };
  // Only lower bounds are needed here. The limits of --memory-limit and --explore are not in the
  // table because they have checks and messages of their own.
  const Number numbers[] = {{"cycles", &o.cycles, 1},
                            {"timeout", &raw.timeoutMs, 1},
                            {"step-timeout", &raw.stepTimeoutMs, 1},
                            {"report-delay", &raw.reportDelayMs, 0},
                            {"fail-start", &a.failStart, 1},
                            {"fail-stop", &a.failStop, 1},
                            {"never-report", &a.neverReport, 1},
                            {"trace-level", &o.traceLevel, 0}};
  for (const Number& n : numbers) {
    // Skipping what was not given matters for the fault options: their fields hold 0 for "none",
    // which is below the least value of 1. So leaving out --fail-start passes, while --fail-start
    // 0 is answered with "--fail-start must be 1 to 2147483647, not 0".
    if (given(n.name) && *n.value < n.least) {
      return Error(std::string("--") + n.name + " must be " + range(n.least) + ", not " +
                   std::to_string(*n.value));
    }
  }
  // 0 means no limit and is let through before the lower bound applies: 0 and 64 pass, 63 and -1
  // are refused.
  if (given("memory-limit") && o.memoryLimitMiB != 0 && o.memoryLimitMiB < kLeastMemoryLimitMiB) {
    return Error("--memory-limit must be " + memoryLimitRange() + ", not " +
                 std::to_string(o.memoryLimitMiB) + " (the worker itself needs more)");
  }
  // In Options an empty path means "not given" (the default module, the built-in scenario, no
  // output file), so an empty word accepted here would silently select that default. The options
  // listed must hold a std::string, or as<std::string>() throws.
  for (const char* name : {"module", "scenario", "timeline", "summary-json", "name"}) {
    if (vm.count(name) != 0 && vm[name].as<std::string>().empty()) {
      return Error(std::string("--") + name + " needs a " +
                   (std::string(name) == "name" ? "module name" : "file name") +
                   ", not an empty word");
    }
  }
  for (auto name = raw.actionServers.begin(); name != raw.actionServers.end(); ++name) {
    if (name->empty()) {
      return Error("--action-server needs a server name, not an empty word");
    }
    // Searches only the names before this one; find returns `name` itself when there is no earlier
    // equal. With A, B, A the third step finds the first A and reports the duplicate.
    if (std::find(raw.actionServers.begin(), name, *name) != name) {
      return Error("--action-server " + printable(*name) +
                   " is given twice; name each action server once");
    }
  }
  // The given names replace the default server instead of joining it, so whoever wants the default
  // as well has to name it.
  if (!raw.actionServers.empty()) {
    a.names = raw.actionServers;
  }
  bool knownPolicy = false;
  for (const IdlePolicyWord& policy : kIdlePolicies) {
    if (raw.idlePolicy == policy.word) {
      o.idlePolicy = policy.settings();
      knownPolicy = true;
    }
  }
  if (!knownPolicy) {
    return Error("--idle-policy must be adaptive, always or never, not '" +
                 printable(raw.idlePolicy) + "'");
  }
  // The delay has a default above 0, so only a delay the user wrote counts as a conflict. An
  // explicit --report-delay 0 agrees with reporting inline and passes.
  if (a.reportInline && given("report-delay") && raw.reportDelayMs > 0) {
    return Error(
        "--report-inline reports inside the request, so --report-delay has nothing to "
        "delay; give one of them");
  }
  return {};
}

// Reads the words Boost keeps for an error's message (the option, the value
// given) from the table that only its what() reads otherwise.
class ErrorWords : public po::error_with_option_name {
 public:
  ErrorWords() = delete;

  // The word held under `key`, or an empty one.
  static std::string of(const po::error_with_option_name& e, const std::string& key) {
    // m_substitutions is a protected member of Boost's class. Naming it through ErrorWords makes
    // the access legal, and the resulting member pointer has the base class's type, so it can be
    // applied to an exception that is not an ErrorWords. Nothing is ever constructed from this
    // class.
    const std::map<std::string, std::string>& words = e.*(&ErrorWords::m_substitutions);
    const auto word = words.find(key);
    return word == words.end() ? std::string() : word->second;
  }
};

// The one-line text of a parse error, made here in Boost's wording with the
// words of the command line escaped: Boost's what() substitutes the words into
// its template until no placeholder is left, so a word that holds one
// ("%value%") would never let it end.
std::string usageText(const po::error& e) {
  // An error that carries no option name has no words of the command line to substitute, so
  // Boost's own text is used for it. The casts below go by the exception's dynamic type, which is
  // why one function can serve both catch clauses of parseOptions that call it.
  const auto* named = dynamic_cast<const po::error_with_option_name*>(&e);
  if (named == nullptr) {
    return e.what();
  }
  const std::string option = "'" + printable(named->get_option_name()) + "'";
  if (dynamic_cast<const po::unknown_option*>(&e) != nullptr) {
    return "unrecognised option " + option;
  }
  if (dynamic_cast<const po::multiple_occurrences*>(&e) != nullptr) {
    return "option " + option + " cannot be specified more than once";
  }
  if (const auto* syntax = dynamic_cast<const po::invalid_command_line_syntax*>(&e)) {
    switch (syntax->kind()) {
      case po::invalid_syntax::missing_parameter:
        return "the required argument for option " + option + " is missing";
      case po::invalid_syntax::extra_parameter:
        return "option " + option + " does not take any arguments";
      case po::invalid_syntax::empty_adjacent_parameter:
        return "the argument for option " + option +
               " should follow immediately after the equal sign";
      // Other syntax errors leave the switch and end at the general text on the last line of the
      // function.
      default:
        break;
    }
  }
  if (const auto* value = dynamic_cast<const po::validation_error*>(&e);
      value != nullptr && value->kind() == po::validation_error::invalid_option_value) {
    return "the argument ('" + printable(ErrorWords::of(*named, "value")) + "') for option " +
           option + " is invalid";
  }
  return "option " + option + " is not valid as written";
}

// What is wrong with --explore and --seed, and with what they do not go
// with.
MaybeError checkExplore(Options& o, const RawOptions& raw, const po::variables_map& vm) {
  ExploreOptions& e = o.explore;
  if (vm.count("explore") == 0) {
    // A seed without --explore would have no effect, so it is refused rather than ignored.
    if (vm.count("seed") != 0) {
      return Error("--seed picks the schedules of --explore; give --explore N with it");
    }
    return {};
  }
  // Has to come before the room check below, which converts the count to an unsigned type: a
  // negative count would turn into a huge number there.
  if (e.schedules < 1) {
    return Error("--explore takes a whole number of schedules from " + range(1) + ", not " +
                 std::to_string(e.schedules));
  }
  // The cycle count is overwritten at the end of this function, so a count the user wrote would be
  // lost without a word.
  if (vm.count("cycles") != 0 && !vm["cycles"].defaulted()) {
    return Error(
        "--explore N runs its N schedules one per cycle, so --cycles has no say; give one of "
        "them");
  }
  if (o.actionServer.reportInline) {
    return Error(
        "--explore draws where each request is reported, so --report-inline has no say; "
        "give one of them");
  }
  if (vm.count("seed") != 0) {
    const std::optional<qel::platform::ScheduleSeed> seed =
        qel::platform::ScheduleSeed::parse(raw.seed);
    if (!seed) {
      return Error(
          "--seed takes a hexadecimal seed and, after a colon, a schedule's number "
          "(e.g. 5a3c or 5a3c:137), not '" +
          printable(raw.seed) + "'");
    }
    e.seed = *seed;
    e.seedGiven = true;
  }
  // Keeps first number plus count within 64 bits. The subtraction is done on the constant's side
  // because index + schedules could itself wrap around. With 3 schedules the largest index
  // accepted is 2^64 - 4.
  if (e.seed.index >
      std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(e.schedules)) {
    return Error("--seed's schedule number leaves no room for " + std::to_string(e.schedules) +
                 " schedules; give a smaller one");
  }
  // From here on the cycle count is the number of schedules, one schedule per cycle.
  o.cycles = e.schedules;
  return {};
}

// The text of a value that is not a whole number in range, with the range.
std::string numberError(const po::invalid_option_value& e) {
  // With --cycles abc the result reads: the argument ('abc') for option '--cycles' is invalid; it
  // takes a whole number from 1 to 2147483647.
  std::string text = usageText(e);
  const std::string option = e.get_option_name();
  // Repeats the names of the numeric options in describe. One that is missing here still gets its
  // error, but without the range.
  for (const char* name : {"cycles", "timeout", "step-timeout", "report-delay", "fail-start",
                           "fail-stop", "never-report", "trace-level", "explore"}) {
    if (option == std::string("--") + name) {
      // These two options accept 0; the choice has to agree with the least values in checkRanges.
      const int least =
          std::string(name) == "report-delay" || std::string(name) == "trace-level" ? 0 : 1;
      return text + "; it takes a whole number from " + range(least);
    }
  }
  if (option == "--memory-limit") {
    return text + "; it takes a whole number, " + memoryLimitRange();
  }
  return text;
}

}  // namespace

namespace {

// The input and output paths of a command line that did not parse, as far
// as they can be read without the rest: every option of `known` is taken as
// text and unknown ones are left aside, so that the caller can still remove
// a summary file an earlier run left and keep the inputs; none where even
// they cannot be read.
void readPathsOnly(int argc, const char* const* argv, const po::options_description& known,
                   Options& options) {
  // Parsed into a local object, so that a parse that fails halfway leaves the caller's paths as
  // they were.
  Options paths;
  std::map<std::string, std::string*> wanted = {{"module", &paths.modulePath},
                                                {"scenario", &paths.scenarioPath},
                                                {"timeline", &paths.timelinePath},
                                                {"summary-json", &paths.summaryJsonPath}};
  po::options_description asText;
  for (const auto& option : known.options()) {
    const std::string& name = option->long_name();
    if (const auto path = wanted.find(name); path != wanted.end()) {
      // A path stays a single-valued option, so one given twice makes this parse fail too and no
      // path is recovered.
      asText.add_options()(name.c_str(), po::value(path->second));
    } else if (option->semantic()->max_tokens() == 0) {
      // A switch must be declared without a value here as well; otherwise it would swallow the
      // next word, which may be the scenario file.
      asText.add_options()(name.c_str(), "");
    } else {
      // As a composing list of strings the option takes any text and any number of repeats, so the
      // value or repeat that broke the first parse does not break this one.
      asText.add_options()(name.c_str(), po::value<std::vector<std::string>>()->composing(), "");
    }
  }
  po::positional_options_description positionals;
  positionals.add("scenario", 1);
  try {
    po::variables_map vm;
    po::store(
        po::command_line_parser(argc, argv)
            .options(asText)
            .positional(positionals)
            .allow_unregistered()
            .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
            .run(),
        vm);
    po::notify(vm);
  } catch (const po::error&) {
    return;
  }
  options.modulePath = paths.modulePath;
  options.scenarioPath = paths.scenarioPath;
  options.timelinePath = paths.timelinePath;
  options.summaryJsonPath = paths.summaryJsonPath;
}

}  // namespace

ParsedCommandLine parseOptions(int argc, const char* const* argv,
                               const std::string& defaultModule) {
  ParsedCommandLine result;
  RawOptions raw;
  const po::options_description description = describe(result.options, raw);
  po::variables_map vm;
  // Three catch clauses from the special to the general: the first two types derive from
  // po::error, so the last clause would hide them if it came first.
  try {
    po::positional_options_description positionals;
    positionals.add("scenario", 1);
    po::store(
        po::command_line_parser(argc, argv)
            .options(description)
            .positional(positionals)
            .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
            .run(),
        vm);
    // Writes the values into `result.options` and `raw`; until this call they hold their defaults,
    // so no check may come earlier.
    po::notify(vm);
  } catch (const po::too_many_positional_options_error&) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    readPathsOnly(argc, argv, description, result.options);
    result.text =
        "only one argument without an option is taken, the scenario file; see "
        "jeq-host --help";
    return result;
  } catch (const po::invalid_option_value& e) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    readPathsOnly(argc, argv, description, result.options);
    result.text = numberError(e) + "; see jeq-host --help";
    return result;
  } catch (const po::error& e) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    readPathsOnly(argc, argv, description, result.options);
    result.text = usageText(e) + "; see jeq-host --help";
    return result;
  }
  // Help and version are answered before the range checks, so "--cycles 0 --help" shows the help.
  // A line that Boost cannot parse has already ended as a usage error above.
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
  if (const MaybeError wrong = checkRanges(result.options, raw, vm)) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text = wrong->message() + "; see jeq-host --help";
    return result;
  }
  if (const MaybeError wrong = checkExplore(result.options, raw, vm)) {
    result.outcome = ParsedCommandLine::Outcome::usageError;
    result.text = wrong->message() + "; see jeq-host --help";
    return result;
  }
  // Reached only when the checks have passed; a usage error, the help and the version leave
  // commandLine empty.
  result.options.commandLine.assign(argv, argv + argc);
  result.options.timeout = std::chrono::milliseconds(raw.timeoutMs);
  result.options.stepTimeout = std::chrono::milliseconds(raw.stepTimeoutMs);
  result.options.actionServer.reportDelay = std::chrono::milliseconds(raw.reportDelayMs);
  return result;
}

namespace {

// `word` as a POSIX shell reads it back: as it is when it holds nothing the
// shell would take apart, otherwise in single quotes.
std::string shellWord(const std::string& word) {
  // The test for an empty word is needed because all_of is true for an empty range; an empty word
  // has to come out as '' or the shell would drop the argument. The cast keeps isalnum defined for
  // bytes above 127 where char is signed.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_./:=,+@%").find(c) != std::string_view::npos;
  });
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::string replayCommand(const Options& options, std::uint64_t schedule) {
  const std::vector<std::string>& words = options.commandLine;
  // The seed comes from the options and not from the saved words, so a seed that was drawn rather
  // than typed is replayed as well.
  const std::string replay =
      " --explore 1 --seed " +
      qel::platform::ScheduleSeed{options.explore.seed.seed, schedule}.toString();
  std::string command = words.empty() ? std::string("jeq-host") : shellWord(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words after "--" are positional, so the new options must go in front of it. For schedule
    // 137, "jeq-host --explore 200 --seed 5a3c -- 'my file'" becomes "jeq-host --explore 1 --seed
    // 5a3c:137 -- 'my file'".
    if (word == "--") {
      command += replay;
      for (; i < words.size(); ++i) {
        command += " " + shellWord(words[i]);
      }
      return command;
    }
    bool dropped = false;
    for (const std::string name : {"--explore", "--seed"}) {
      if (word == name) {
        // Skips the option's value, which is the next word. `word` still refers to the option
        // itself, so the second name is compared with the same word and cannot match as well; the
        // index moves at most once here.
        ++i;
        dropped = true;
      } else if (word.rfind(name + "=", 0) == 0) {
        dropped = true;
      }
    }
    if (!dropped) {
      command += " " + shellWord(word);
    }
  }
  return command + replay;
}

std::string scheduleFailedLine(const Options& options, std::uint64_t schedule,
                               const std::string& diagnosis) {
  // The replay command comes last, so everything after "replay: " can be pasted into a shell; the
  // diagnosis is inserted as it was given.
  return "schedule " + std::to_string(schedule) + " failed: " + diagnosis +
         "; replay: " + replayCommand(options, schedule);
}

}  // namespace jeq::host
