/*
 * Checks what parseOptions makes of a command line: the outcome, the options it filled in and the
 * text it has to show. Cases reach it through parse, which adds the program's name and a default
 * module path; accepted lines are then compared field by field and refused ones by their message.
 * Two tables drive the parameterized tests: one of refused lines, instantiated twice over the same
 * fixture, and one of commands that rerun a single explored schedule, where the options that
 * parsing returned go on to replayCommand. Each case parses its own words and shares no state with
 * the others, so their order does not matter.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace jeq::host {
namespace {

// Runs the parser on the words a user would type after the program's name. The vector is taken by
// value so that the name can be put in front, at index 0, where argv has it. Nothing follows the
// last word, unlike main's argv with its closing null pointer, so the count is the only bound on
// the array. The callers pass string literals, which outlive the vector; the array of pointers
// itself is gone once this returns.
ParsedCommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "jeq-host");
  return parseOptions(static_cast<int>(args.size()), args.data(), "/opt/jeq/lib/module.so");
}

TEST(Options, DefaultsRunTheBuiltInScenarioOnceWithReportsOnTheReportingThread) {
  // An empty command line, so whatever the fields hold is a default.
  const ParsedCommandLine parsed = parse({});
  // An assertion rather than an expectation: fields of a refused line would say nothing, and the
  // parser's own message is printed as the reason for the failure.
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  const Options& o = parsed.options;
  // Stays empty although parse hands over a default module path; that path is looked for in the
  // help's text instead.
  EXPECT_TRUE(o.modulePath.empty());
  EXPECT_EQ(o.moduleName, "JEQ_TA_CONFIGURE Module");
  EXPECT_TRUE(o.scenarioPath.empty());
  EXPECT_EQ(o.cycles, 1);
  EXPECT_EQ(o.timeout.count(), 3000);
  EXPECT_EQ(o.actionServer.reportDelay.count(), 5);
  EXPECT_FALSE(o.actionServer.reportInline);
  // One sum covers the three request numbers. Their options refuse 0 and negative numbers, so 0 is
  // free to mean that no request was picked.
  EXPECT_EQ(o.actionServer.failStart + o.actionServer.failStop + o.actionServer.neverReport, 0);
  EXPECT_EQ(o.actionServer.names, std::vector<std::string>{"JeqConfigureAction"});
}

// The default name is given too, and second, so that a parser which added to the default instead
// of replacing it would yield a third entry or another order.
TEST(Options, ActionServersAreTheNamesGivenInTheirOrderInPlaceOfTheDefault) {
  const ParsedCommandLine parsed =
      parse({"--action-server", "JeqWarmupAction", "--action-server", "JeqConfigureAction"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  EXPECT_EQ(parsed.options.actionServer.names,
            (std::vector<std::string>{"JeqWarmupAction", "JeqConfigureAction"}));
}

// The values differ from the defaults checked above, so a field left unwritten shows up, and the
// three request numbers are 2, 3 and 4 so that two options writing to each other's field would be
// noticed.
TEST(Options, EveryOptionReachesItsField) {
  const ParsedCommandLine parsed =
      parse({"--module",      "m.so", "--name",      "N",      "--scenario",     "s.scn",
             "--cycles",      "3",    "--timeout",   "50",     "--report-delay", "0",
             "--fail-start",  "2",    "--fail-stop", "3",      "--never-report", "4",
             "--trace-level", "2",    "--timeline",  "t.json", "--summary-json", "s.json",
             "--quiet"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  const Options& o = parsed.options;
  EXPECT_EQ(o.modulePath, "m.so");
  EXPECT_EQ(o.moduleName, "N");
  EXPECT_EQ(o.scenarioPath, "s.scn");
  EXPECT_EQ(o.cycles, 3);
  EXPECT_EQ(o.timeout.count(), 50);
  EXPECT_EQ(o.actionServer.reportDelay.count(), 0);
  EXPECT_EQ(o.actionServer.failStart, 2);
  EXPECT_EQ(o.actionServer.failStop, 3);
  EXPECT_EQ(o.actionServer.neverReport, 4);
  EXPECT_EQ(o.traceLevel, 2);
  EXPECT_EQ(o.timelinePath, "t.json");
  EXPECT_EQ(o.summaryJsonPath, "s.json");
  EXPECT_TRUE(o.quiet);
  // Tried in a command line of its own, since the switch is refused beside a --report-delay other
  // than 0.
  EXPECT_TRUE(parse({"--report-inline"}).options.actionServer.reportInline);
  EXPECT_FALSE(parse({}).options.quiet);
}

// The bare word lands in the field that --scenario fills. This is why a line with both is refused
// as giving --scenario more than once, which the table below checks.
TEST(Options, ALonePositionalArgumentIsTheScenarioFile) {
  const ParsedCommandLine parsed = parse({"host/scenarios/default.scn", "--cycles", "2"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  EXPECT_EQ(parsed.options.scenarioPath, "host/scenarios/default.scn");
  EXPECT_EQ(parsed.options.cycles, 2);
}

TEST(Options, VersionNamesTheProgramAndItsVersion) {
  const ParsedCommandLine parsed = parse({"--version"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::version);
  // The expected text is built from the same macro, so a new version number needs no edit here. It
  // ends in a newline, whereas the text of a usage error does not.
  EXPECT_EQ(parsed.text, std::string("jeq-host ") + JEQ_HOST_VERSION + "\n");
}

TEST(Options, HelpShowsTheDefaultModuleAndEachNumbersRange) {
  const std::string help = parse({"--help"}).text;
  // Searched in the help as printed, before its words are rejoined, because the line breaks and
  // the indent around the path are part of the check.
  EXPECT_NE(help.find("\n  /opt/jeq/lib/module.so\n"), std::string::npos) << help;
  // The help wraps its lines; compare its words.
  std::string words;
  // Extraction splits at any run of blanks and line breaks, and each word is put back with one
  // space after it. A phrase broken as "fresh", newline, indent, "worker;" thus becomes "fresh
  // worker; " and can be found wherever the wrapping falls.
  std::istringstream in(help);
  for (std::string word; in >> word;) {
    words += word + " ";
  }
  // The words in front of a range tie it to one option's description, since the same numbers
  // recur: "1 to 2147483647" alone would be found even if the option in question had lost its
  // range.
  for (const char* range :
       {"fresh worker; N: 1 to 2147483647", "to end; MS: 1 to 2147483647",
        "step named; MS: 1 to 2147483647", "--step-timeout MS (=10000)",
        "done; MS: 0 to 2147483647", "std::runtime_error; N: 1 to 2147483647",
        "stays loaded; N: 1 to 2147483647", "verdicts); N: 0 to 2147483647", "0 to 2147483647"}) {
    EXPECT_NE(words.find(range), std::string::npos) << range << " in\n" << help;
  }
}

TEST(Options, HelpListsTheOptions) {
  const ParsedCommandLine parsed = parse({"--help"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::help);
  // The leading hyphens keep the names apart: "--timeout" is not found inside "--step-timeout",
  // where a single hyphen stands before the word.
  for (const char* option :
       {"--module", "--scenario", "--cycles", "--timeout", "--report-delay", "--report-inline",
        "--fail-start", "--fail-stop", "--never-report", "--trace-level", "--timeline", "--name",
        "--version", "--quiet", "--summary-json", "--step-timeout", "--in-process", "--idle-policy",
        "--action-server"}) {
    EXPECT_NE(parsed.text.find(option), std::string::npos) << option;
  }
}

// One refused command line and the complaint expected for it.
struct BadCommandLine {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // The words without the program's name, which parse adds.
  std::vector<const char*> args;
  // The message without its pointer to the help, which the test appends to every row.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const BadCommandLine& bad, std::ostream* os) { *os << bad.name; }

class OptionsError : public ::testing::TestWithParam<BadCommandLine> {};

// Compares the whole text, so an extra line, a raw control byte or a library's own wording fails
// the row. For --bogus the text must be "unrecognised option '--bogus'; see jeq-host --help".
TEST_P(OptionsError, IsOneLineNamingTheProblemAndTheHelp) {
  const ParsedCommandLine parsed = parse(GetParam().args);
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::usageError);
  EXPECT_EQ(parsed.text, std::string(GetParam().message) + "; see jeq-host --help");
}

// Numbers fail in two ways with two wordings. One that converts but lies outside the range, such
// as 0 for --cycles, gets "must be 1 to 2147483647, not 0"; a word that is no number, or
// 2147483648, one above the largest 32-bit int, gets "is invalid; it takes a whole number". Option
// names and idle policies have to be written in full, so --cycl and nev are refused rather than
// completed. Text from the user is echoed as typed, with placeholders left unexpanded, but control
// bytes come out as escapes: a carriage return reads \x0d.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, OptionsError,
    ::testing::Values(
        BadCommandLine{"UnknownOption", {"--bogus"}, "unrecognised option '--bogus'"},
        BadCommandLine{"TwoPositionals",
                       {"a.scn", "b.scn"},
                       "only one argument without an option is taken, the scenario file"},
        BadCommandLine{"PositionalAndScenario",
                       {"a.scn", "--scenario", "b.scn"},
                       "option '--scenario' cannot be specified more than once"},
        BadCommandLine{"NoCycles", {"--cycles", "0"}, "--cycles must be 1 to 2147483647, not 0"},
        BadCommandLine{"NoTimeout", {"--timeout", "0"}, "--timeout must be 1 to 2147483647, not 0"},
        BadCommandLine{"NoStepTimeout",
                       {"--step-timeout", "0"},
                       "--step-timeout must be 1 to 2147483647, not 0"},
        BadCommandLine{"NegativeDelay",
                       {"--report-delay", "-1"},
                       "--report-delay must be 0 to 2147483647, not -1"},
        BadCommandLine{"NegativeRequest",
                       {"--fail-start", "-1"},
                       "--fail-start must be 1 to 2147483647, not -1"},
        BadCommandLine{
            "FailStartZero", {"--fail-start", "0"}, "--fail-start must be 1 to 2147483647, not 0"},
        BadCommandLine{
            "FailStopZero", {"--fail-stop", "0"}, "--fail-stop must be 1 to 2147483647, not 0"},
        BadCommandLine{"NeverReportZero",
                       {"--never-report", "0"},
                       "--never-report must be 1 to 2147483647, not 0"},
        BadCommandLine{"NegativeTraceLevel",
                       {"--trace-level", "-1"},
                       "--trace-level must be 0 to 2147483647, not -1"},
        BadCommandLine{"CountAboveTheRange",
                       {"--cycles", "2147483648"},
                       "the argument ('2147483648') for option '--cycles' is invalid; it takes a "
                       "whole number from 1 to 2147483647"},
        BadCommandLine{"PrefixOfAnOption", {"--cycl", "2"}, "unrecognised option '--cycl'"},
        BadCommandLine{
            "EmptyScenario", {"--scenario", ""}, "--scenario needs a file name, not an empty word"},
        BadCommandLine{
            "EmptyModule", {"--module", ""}, "--module needs a file name, not an empty word"},
        BadCommandLine{
            "EmptyTimeline", {"--timeline", ""}, "--timeline needs a file name, not an empty word"},
        BadCommandLine{"EmptySummary",
                       {"--summary-json", ""},
                       "--summary-json needs a file name, not an empty word"},
        BadCommandLine{"UnknownIdlePolicy",
                       {"--idle-policy", "sometimes"},
                       "--idle-policy must be adaptive, always or never, not 'sometimes'"},
        BadCommandLine{"EmptyActionServer",
                       {"--action-server", ""},
                       "--action-server needs a server name, not an empty word"},
        BadCommandLine{"ActionServerTwice",
                       {"--action-server", "A", "--action-server", "B", "--action-server", "A"},
                       "--action-server A is given twice; name each action server once"},
        BadCommandLine{"InlineReportsWithADelay",
                       {"--report-inline", "--report-delay", "1000"},
                       "--report-inline reports inside the request, so --report-delay has "
                       "nothing to delay; give one of them"},
        // Words that hold the library's placeholders or control bytes, that
        // name another option, or that begin or extend an idle policy's word.
        BadCommandLine{"PlaceholderAsAValue",
                       {"--cycles", "%value%"},
                       "the argument ('%value%') for option '--cycles' is invalid; it takes a "
                       "whole number from 1 to 2147483647"},
        BadCommandLine{"PlaceholderAfterTheEqualSign",
                       {"--memory-limit=%value%"},
                       "the argument ('%value%') for option '--memory-limit' is invalid; it "
                       "takes a whole number, 0 (none) or 64 to 2147483647"},
        BadCommandLine{"PlaceholdersOfTheOptionInAValue",
                       {"--timeout", "%canonical_option%%option%%prefix%"},
                       "the argument ('%canonical_option%%option%%prefix%') for option "
                       "'--timeout' is invalid; it takes a whole number from 1 to 2147483647"},
        BadCommandLine{"PlaceholderInAnUnknownOption",
                       {"--x%original_token%"},
                       "unrecognised option '--x%original_token%'"},
        BadCommandLine{"OptionNamePlaceholderInAnUnknownOption",
                       {"--nosuch%canonical_option%"},
                       "unrecognised option '--nosuch%canonical_option%'"},
        BadCommandLine{"CarriageReturnInAnUnknownOption",
                       {"-\rtimeout=5"},
                       "unrecognised option '-\\x0dtimeout=5'"},
        BadCommandLine{"TerminalEscapeInANumber",
                       {"--cycles", "\x1b[2J"},
                       "the argument ('\\x1b[2J') for option '--cycles' is invalid; it takes a "
                       "whole number from 1 to 2147483647"},
        BadCommandLine{"TerminalEscapeInAnIdlePolicy",
                       {"--idle-policy", "\x1b[31m"},
                       "--idle-policy must be adaptive, always or never, not '\\x1b[31m'"},
        BadCommandLine{"ValueNamingAnotherOption",
                       {"--report-delay=--cycles"},
                       "the argument ('--cycles') for option '--report-delay' is invalid; it "
                       "takes a whole number from 0 to 2147483647"},
        BadCommandLine{"MissingValue",
                       {"--step-timeout"},
                       "the required argument for option '--step-timeout' is missing"},
        BadCommandLine{
            "ValueOfASwitch", {"--quiet=%value%"}, "option '--quiet' does not take any arguments"},
        BadCommandLine{"NothingAfterTheEqualSign",
                       {"--cycles="},
                       "the argument for option '--cycles' should follow immediately after the "
                       "equal sign"},
        BadCommandLine{"IdlePolicyInitial",
                       {"--idle-policy", "a"},
                       "--idle-policy must be adaptive, always or never, not 'a'"},
        BadCommandLine{"IdlePolicyPrefix",
                       {"--idle-policy", "nev"},
                       "--idle-policy must be adaptive, always or never, not 'nev'"},
        BadCommandLine{"IdlePolicyEmpty",
                       {"--idle-policy", ""},
                       "--idle-policy must be adaptive, always or never, not ''"},
        BadCommandLine{"IdlePolicyExtended",
                       {"--idle-policy=alwayss"},
                       "--idle-policy must be adaptive, always or never, not 'alwayss'"},
        BadCommandLine{"IdlePolicyInCapitals",
                       {"--idle-policy", "ALWAYS"},
                       "--idle-policy must be adaptive, always or never, not 'ALWAYS'"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return info.param.name; });

TEST(Options, StepTimeoutAndInProcessReachTheirFields) {
  const ParsedCommandLine parsed = parse({"--step-timeout", "250", "--in-process"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  EXPECT_EQ(parsed.options.stepTimeout.count(), 250);
  EXPECT_TRUE(parsed.options.inProcess);
  EXPECT_EQ(parse({}).options.stepTimeout.count(), 10000);
  EXPECT_FALSE(parse({}).options.inProcess);
  // A delay of 0 agrees with reporting inside the request, so this pair is accepted; the table
  // above has the same pair refused with 1000.
  EXPECT_EQ(parse({"--report-inline", "--report-delay", "0"}).outcome,
            ParsedCommandLine::Outcome::run);
}

TEST(Options, IdlePolicyWordsChooseTheActiveObjectsSettings) {
  using Mode = qel::platform::IdlePolicySettings::Mode;
  // No option and the word "adaptive" must give the same mode, which pins the default.
  EXPECT_EQ(parse({}).options.idlePolicy.mode, Mode::kAdaptive);
  EXPECT_EQ(parse({"--idle-policy", "adaptive"}).options.idlePolicy.mode, Mode::kAdaptive);
  EXPECT_EQ(parse({"--idle-policy", "always"}).options.idlePolicy.mode, Mode::kAlways);
  EXPECT_EQ(parse({"--idle-policy", "never"}).options.idlePolicy.mode, Mode::kNever);
}

TEST(Options, MalformedNumberIsAUsageError) {
  const ParsedCommandLine parsed = parse({"--cycles", "x"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::usageError);
  // Looks only for the option's name; the exact wording for a word that is no number is held by
  // the table of refused lines.
  EXPECT_NE(parsed.text.find("--cycles"), std::string::npos) << parsed.text;
}

// --memory-limit: the worker's bound, with its default and its range in the
// help, 0 for none, and none so small that the worker itself could not run.
TEST(Options, MemoryLimitHasADefaultARangeAndNone) {
  EXPECT_EQ(parse({}).options.memoryLimitMiB, 4096);
  EXPECT_EQ(parse({"--memory-limit", "512"}).options.memoryLimitMiB, 512);
  EXPECT_EQ(parse({"--memory-limit", "0"}).options.memoryLimitMiB, 0);
  // Below the range, so the message names both accepted forms, 0 and 64 upwards, and adds why
  // small limits are refused.
  const ParsedCommandLine negative = parse({"--memory-limit", "-1"});
  ASSERT_EQ(negative.outcome, ParsedCommandLine::Outcome::usageError);
  EXPECT_EQ(negative.text,
            "--memory-limit must be 0 (none) or 64 to 2147483647, not -1 (the worker itself "
            "needs more); see jeq-host --help");
  // The lower edge from both sides: 64 is the smallest limit taken and 63 is refused, although 0,
  // smaller still, is accepted above as no limit.
  EXPECT_EQ(parse({"--memory-limit", "64"}).options.memoryLimitMiB, 64);
  EXPECT_EQ(parse({"--memory-limit", "63"}).outcome, ParsedCommandLine::Outcome::usageError);
  // A word that does not convert takes the other wording, which still has to mention that 0 means
  // none.
  const ParsedCommandLine word = parse({"--memory-limit", "much"});
  ASSERT_EQ(word.outcome, ParsedCommandLine::Outcome::usageError);
  EXPECT_NE(word.text.find("it takes a whole number, 0 (none) or 64 to 2147483647"),
            std::string::npos)
      << word.text;
  // The words are rejoined with single spaces, as in the test of the ranges, so that the phrases
  // match across wrapped lines.
  std::string words;
  std::istringstream in(parse({"--help"}).text);
  for (std::string one; in >> one;) {
    words += one + " ";
  }
  EXPECT_NE(words.find("--memory-limit MB (=4096)"), std::string::npos) << words;
  EXPECT_NE(words.find("not applied with --in-process"), std::string::npos) << words;
}

// --explore and --seed: the schedules, one per cycle, the seed and first
// schedule, and the replay line's command built from the words given.
TEST(Options, ExploreRunsOneScheduleACycleFromTheSeedGiven) {
  // The mixed case shows that hexadecimal digits are read in either case. The part after the colon
  // is decimal: 137 must arrive as 137, not as 0x137, which is 311.
  const ParsedCommandLine parsed = parse({"--explore", "40", "--seed", "5A3c:137"});
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  const ExploreOptions& e = parsed.options.explore;
  EXPECT_EQ(e.schedules, 40);
  // The number of schedules becomes the number of cycles as well, which is why --cycles beside
  // --explore is refused.
  EXPECT_EQ(parsed.options.cycles, 40);
  EXPECT_EQ(e.seed.seed, 0x5a3cU);
  EXPECT_EQ(e.seed.index, 137U);
  EXPECT_TRUE(e.seedGiven);
  // Sixteen f's are the largest seed that 64 bits hold; a seventeenth digit is refused in the
  // table further down. Without a colon the first schedule is number 0.
  const ParsedCommandLine alone = parse({"--explore", "2", "--seed", "ffffffffffffffff"});
  ASSERT_EQ(alone.outcome, ParsedCommandLine::Outcome::run) << alone.text;
  EXPECT_EQ(alone.options.explore.seed.seed, ~std::uint64_t{0});
  EXPECT_EQ(alone.options.explore.seed.index, 0U);
  // Without --seed only the flag is checked, as this test expects no particular seed.
  const ParsedCommandLine drawn = parse({"--explore", "1"});
  EXPECT_FALSE(drawn.options.explore.seedGiven);
  // 0 means that exploring is off. The option itself refuses 0, so the value cannot come from the
  // command line.
  EXPECT_EQ(parse({}).options.explore.schedules, 0);
}

// A command line that explores and the command expected to rerun one of its schedules.
struct Replay {
  const char* name;
  std::vector<const char*> args;
  // The whole command as it would be typed in a shell, with its quoting.
  const char* command;
};

void PrintTo(const Replay& replay, std::ostream* os) { *os << replay.name; }

// A fixture of its own because the parameter's type differs from that of OptionsError.
class ReplayCommand : public ::testing::TestWithParam<Replay> {};

// The words of the exploring run are carried over in their order, except --explore and --seed with
// their values, which give way to --explore 1 and the seed with the schedule's number.
TEST_P(ReplayCommand, KeepsEveryOtherWordAndRunsTheOneSchedule) {
  const ParsedCommandLine parsed = parse(GetParam().args);
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.text;
  // A copy, because the parsed result is const and the seed has to be set.
  Options options = parsed.options;
  // Set for every row, since two of them give no --seed and would otherwise have no fixed text to
  // compare with. It has to match the 5a3c in the table.
  options.explore.seed.seed = 0x5a3c;
  // The number is written in decimal after the seed's hexadecimal digits, giving 5a3c:137, the
  // form that --seed reads back.
  EXPECT_EQ(replayCommand(options, 137), GetParam().command);
}

// Both spellings of a value, apart or joined by an equal sign, have to be dropped with their
// option. A word with a space is put in single quotes; an apostrophe closes the quotes, stands
// escaped and opens them again, so it's.scn becomes 'it'\''s.scn'. In the last row the new options
// go before the "--", because behind it they would be read as plain arguments, and --odd.scn must
// stay behind it to remain a file name.
INSTANTIATE_TEST_SUITE_P(
    Words, ReplayCommand,
    ::testing::Values(
        Replay{"SeparateValues",
               {"--explore", "500", "--seed", "5a3c", "s.scn", "--in-process"},
               "jeq-host s.scn --in-process --explore 1 --seed 5a3c:137"},
        Replay{"JoinedValues",
               {"--explore=500", "--seed=5a3c", "--module", "m.so"},
               "jeq-host --module m.so --explore 1 --seed 5a3c:137"},
        Replay{"QuotedWords",
               {"--explore", "2", "--name", "JEQ_TA_CONFIGURE Module", "it's.scn"},
               "jeq-host --name 'JEQ_TA_CONFIGURE Module' 'it'\\''s.scn' --explore 1 --seed "
               "5a3c:137"},
        Replay{"AfterTheEndOfOptions",
               {"--explore", "2", "--", "--odd.scn"},
               "jeq-host --explore 1 --seed 5a3c:137 -- --odd.scn"}),
    [](const ::testing::TestParamInfo<Replay>& info) { return info.param.name; });

// A second table for OptionsError; its own prefix keeps the test names apart from the first one's.
// The seed 10000000000000000 has seventeen digits and equals 2^64, one more than 64 bits hold. In
// the last row 18446744073709551615 is 2^64 - 1, the highest schedule number: a first schedule
// fits there, but the second of the two asked for would have to wrap round to 0. A colon with
// nothing after it is refused, not taken as number 0.
INSTANTIATE_TEST_SUITE_P(
    ExploreArguments, OptionsError,
    ::testing::Values(
        BadCommandLine{"NoSchedules",
                       {"--explore", "0"},
                       "--explore takes a whole number of schedules from 1 to 2147483647, not 0"},
        BadCommandLine{"SeedAlone",
                       {"--seed", "5a3c"},
                       "--seed picks the schedules of --explore; give --explore N with it"},
        BadCommandLine{"ExploreWithCycles",
                       {"--explore", "2", "--cycles", "3"},
                       "--explore N runs its N schedules one per cycle, so --cycles has no say; "
                       "give one of them"},
        BadCommandLine{"ExploreWithInlineReports",
                       {"--explore", "2", "--report-inline"},
                       "--explore draws where each request is reported, so --report-inline has "
                       "no say; give one of them"},
        BadCommandLine{"SeedNotHex",
                       {"--explore", "2", "--seed", "xyz"},
                       "--seed takes a hexadecimal seed and, after a colon, a schedule's number "
                       "(e.g. 5a3c or 5a3c:137), not 'xyz'"},
        BadCommandLine{"SeedWithoutNumber",
                       {"--explore", "2", "--seed", "5a3c:"},
                       "--seed takes a hexadecimal seed and, after a colon, a schedule's number "
                       "(e.g. 5a3c or 5a3c:137), not '5a3c:'"},
        BadCommandLine{"SeedTooLong",
                       {"--explore", "2", "--seed", "10000000000000000"},
                       "--seed takes a hexadecimal seed and, after a colon, a schedule's number "
                       "(e.g. 5a3c or 5a3c:137), not '10000000000000000'"},
        BadCommandLine{"NoRoomForTheSchedules",
                       {"--explore", "2", "--seed", "1:18446744073709551615"},
                       "--seed's schedule number leaves no room for 2 schedules; give a smaller "
                       "one"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return info.param.name; });

}  // namespace
}  // namespace jeq::host
