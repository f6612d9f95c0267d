/*
 * Checks how scenario text becomes a list of steps, and how malformed or unreadable input becomes
 * a ScenarioError with an exact message. Strings reach parseScenario through parse, streams that
 * need special handling reach it through parseError, and files on disk go through
 * loadScenarioFile. Good scenarios are compared as text: describe prints a step back with its line
 * number, so a wrong value and a wrong line both show in one comparison. Malformed lines are rows
 * of BadLine, run by one parameterized test. The messages are compared in full, so a change of
 * wording in the parser has to be made here too.
 */
#include "common/scenario.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scratch_dir.h"

namespace jeq::host {
namespace {

// One step as text with its line, so that whole scenarios compare in one
// assertion.
std::string describe(const ScenarioStep& step) {
  return std::to_string(step.line) + ": " + commandText(step);
}

std::vector<std::string> describe(const Scenario& scenario) {
  std::vector<std::string> steps;
  for (const ScenarioStep& step : scenario.steps) {
    steps.push_back(describe(step));
  }
  return steps;
}

// The name "test.scn" becomes the scenario's source and the prefix of its error messages, which is
// why the expected messages below begin with it.
Scenario parse(const std::string& text) {
  std::istringstream in(text);
  return parseScenario(in, "test.scn");
}

TEST(ScenarioParse, ReadsEveryCommandWithItsLine) {
  const Scenario scenario = parse(
      "# comment\n"
      "\n"
      "  state   3   # trailing comment\n"
      "state -2147483648\n"
      "state 2147483647\n"
      "pause 0\n"
      "pause 60000\n"
      "expect verdict SOMETHING_TO_DO\n"
      "expect verdict NOTHING_TO_DO\n"
      "expect starts 0\n"
      "expect stops 2\n"
      "expect reports 4\n"
      "expect completions 1\n");
  EXPECT_EQ(scenario.source, "test.scn");
  EXPECT_EQ(describe(scenario),
            (std::vector<std::string>{
                "3: state 3", "4: state -2147483648", "5: state 2147483647", "6: pause 0",
                "7: pause 60000", "8: expect verdict SOMETHING_TO_DO",
                "9: expect verdict NOTHING_TO_DO", "10: expect starts 0", "11: expect stops 2",
                "12: expect reports 4", "13: expect completions 1"}));
}

// No steps is a valid result for parseScenario; it is loadScenarioFile that refuses a file without
// a command, as FileWithoutACommandIsRefused checks.
TEST(ScenarioParse, EmptyInputIsAnEmptyScenario) {
  EXPECT_TRUE(parse("# nothing\n\n").steps.empty());
}

TEST(ScenarioParse, SkipsAByteOrderMarkAtTheStartOnly) {
  // The escape \xBF ends before "state" only because 's' is no hex digit; a word that began with a
  // to f would be swallowed into the escape and need a split literal.
  EXPECT_EQ(describe(parse("\xEF\xBB\xBFstate 3\nstate 4\n")),
            (std::vector<std::string>{"1: state 3", "2: state 4"}));
  // On a later line the same three bytes are not skipped, so the line is refused.
  EXPECT_THROW(parse("state 3\n\xEF\xBB\xBFstate 4\n"), ScenarioError);
}

// One malformed input with the whole message it must give. The text is a std::string because one
// case holds a zero byte, at which a C string would end. The name becomes part of the test's name,
// so it must be unique within its instantiation and hold only characters GoogleTest accepts there.
struct BadLine {
  const char* name;
  std::string text;
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// object's raw bytes.
void PrintTo(const BadLine& bad, std::ostream* os) { *os << bad.name; }

class ScenarioParseError : public ::testing::TestWithParam<BadLine> {};

// A plain EXPECT_THROW would check only the type, so the exception is caught here to compare its
// message. An exception of another type is not caught and fails the test through GoogleTest.
TEST_P(ScenarioParseError, NamesFileLineAndWhatIsExpected) {
  try {
    parse(GetParam().text);
    FAIL() << "parsed without error";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BadLines, ScenarioParseError,
    ::testing::Values(
        BadLine{"UnknownCommand", "state 3\nstat 4\n",
                "test.scn:2: unknown command 'stat'; expected one of 'state', 'pause', "
                "'expect', 'hold', 'release', 'report' or 'settle'"},
        BadLine{"StateWithoutCode", "state\n",
                "test.scn:1: 'state' needs a state code; expected 'state <code>' with a 32-bit "
                "integer code"},
        BadLine{"StateCodeNotANumber", "state 3x\n",
                "test.scn:1: '3x' is not a valid state code; expected 'state <code>' with a "
                "32-bit integer code"},
        BadLine{"StateCodeOutOfRange", "state 2147483648\n",
                "test.scn:1: '2147483648' is not a valid state code; expected 'state <code>' "
                "with a 32-bit integer code"},
        BadLine{"StateTrailingWord", "state 3 4\n",
                "test.scn:1: unexpected '4' after a state code; expected 'state <code>' or "
                "'state <code> nowait'"},
        BadLine{"PauseTooLong", "pause 60001\n",
                "test.scn:1: '60001' is not a valid duration; expected 'pause <milliseconds>' "
                "with 0 to 60000 milliseconds"},
        BadLine{"PauseNegative", "pause -1\n",
                "test.scn:1: '-1' is not a valid duration; expected 'pause <milliseconds>' with "
                "0 to 60000 milliseconds"},
        BadLine{"ExpectNothing", "expect\n",
                "test.scn:1: 'expect' needs what to expect; expected one of 'verdict', "
                "'starts', 'stops', 'reports' or 'completions'"},
        BadLine{"UnknownExpectation", "expect start 1\n",
                "test.scn:1: unknown expectation 'start'; expected one of 'verdict', 'starts', "
                "'stops', 'reports' or 'completions'"},
        BadLine{"NegativeCount", "expect starts -1\n",
                "test.scn:1: '-1' is not a valid count; expected 'expect starts <n>' with a "
                "count of 0 or more"},
        BadLine{"VerdictBeforeState", "expect verdict SOMETHING_TO_DO\n",
                "test.scn:1: 'expect verdict' before any 'state' line; expected a 'state "
                "<code>' line before it"},
        BadLine{"UnknownVerdict", "state 3\nexpect verdict YES\n",
                "test.scn:2: unknown verdict 'YES'; expected 'expect verdict SOMETHING_TO_DO' "
                "or 'expect verdict NOTHING_TO_DO'"},
        BadLine{"VerdictMissing", "state 3\n\n# c\nexpect verdict\n",
                "test.scn:4: 'expect verdict' needs exactly one verdict; expected 'expect "
                "verdict SOMETHING_TO_DO' or 'expect verdict NOTHING_TO_DO'"},
        BadLine{"CountMissing", "expect starts\n",
                "test.scn:1: 'expect starts' needs a count; expected 'expect starts <n>' with a "
                "count of 0 or more"},
        BadLine{"TerminalEscape", "st\x1b[31mate 3\n",
                "test.scn:1: unknown command 'st\\x1b[31mate'; expected one of 'state', "
                "'pause', 'expect', 'hold', 'release', 'report' or 'settle'"},
        BadLine{"Nul", std::string("state 3\nsta\0te 4\n", 17),
                "test.scn:2: unknown command 'sta\\x00te'; expected one of 'state', 'pause', "
                "'expect', 'hold', 'release', 'report' or 'settle'"},
        BadLine{"InvalidUtf8AndC1", "state \xff\xc2\x9b\xc3\xa9\n",
                "test.scn:1: '\\xff\\xc2\\x9b\xc3\xa9' is not a valid state code; expected "
                "'state <code>' with a 32-bit integer code"},
        BadLine{"LongWord", "state " + std::string(100, '7') + "\n",
                "test.scn:1: '777777777777777777777777777777777777777777777777777777777777...' "
                "is not a valid state code; expected 'state <code>' with a 32-bit integer "
                "code"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return info.param.name; });

TEST(ScenarioFile, DefaultFileIsTheBuiltInScenario) {
  const Scenario file = loadScenarioFile(JEQ_HOST_SCENARIOS_DIR "/default.scn");
  const Scenario builtIn = builtInScenario();
  std::vector<std::string> fileStates;
  std::vector<std::string> builtInStates;
  for (const ScenarioStep& step : file.steps) {
    // Cuts the line number off, as the same step may stand on different lines in the two
    // scenarios: in "3: state 3" the first space is at index 2, so substr(3) leaves "state 3".
    fileStates.push_back(describe(step).substr(describe(step).find(' ') + 1));
  }
  for (const ScenarioStep& step : builtIn.steps) {
    builtInStates.push_back(describe(step).substr(describe(step).find(' ') + 1));
  }
  EXPECT_EQ(fileStates, builtInStates);
  // Pins the list itself, so that changing the file and the built-in scenario together still fails
  // here.
  EXPECT_EQ(builtInStates, (std::vector<std::string>{"state 3", "state 4", "state 5", "state 1",
                                                     "state 2", "state 3", "state 6", "state 7"}));
}

TEST(ScenarioFile, ExampleWithExpectationsParses) {
  EXPECT_FALSE(loadScenarioFile(JEQ_HOST_SCENARIOS_DIR "/configure_reset.scn").steps.empty());
}

class ScenarioFileError : public ::testing::Test {
 protected:
  // Answers the error's message, or "(loaded)" when there was none, so that a load that wrongly
  // succeeds shows up as a plain mismatch of strings.
  static std::string error(const std::string& path) {
    try {
      loadScenarioFile(path);
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  testing::ScratchDir scratch_;
};

TEST_F(ScenarioFileError, DirectoryIsNamedAsOne) {
  EXPECT_EQ(error(scratch_.path()),
            scratch_.path() +
                ": is a directory, not a scenario file; expected a readable file "
                "given with --scenario");
}

TEST_F(ScenarioFileError, FileWithoutACommandIsRefused) {
  // An empty file, one with only comments and blanks, and one with only a byte order mark. Each
  // round overwrites the same file.
  for (const char* text : {"", "# only a comment\n\n   \n", "\xEF\xBB\xBF\n"}) {
    const std::string path = scratch_.write("empty.scn", text);
    EXPECT_EQ(error(path), path +
                               ": holds no command, only blank lines or comments; expected at "
                               "least one 'state', 'pause' or 'expect' line")
        << text;
  }
}

TEST(ScenarioFile, UnreadableFileIsOneError) {
  try {
    // The folder is missing too, so opening fails with the system's "No such file or directory",
    // which the message must carry.
    loadScenarioFile("/nonexistent/x.scn");
    FAIL() << "loaded a missing file";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/x.scn: cannot read the scenario file (No such file or directory); "
              "expected a readable file given with --scenario");
  }
}

// Gives `good` and then fails to read, as a file whose read fails part-way.
class FailingBuffer : public std::streambuf {
 public:
  // The get area points straight into good_, so the string must not change while the buffer is
  // being read.
  explicit FailingBuffer(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Called once the good bytes are used up. Standard stream input catches the exception and sets
  // badbit, whereas returning end-of-file would look like a normal end. The EIO left in errno is
  // the source of "Input/output error" in the expected message.
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }

 private:
  std::string good_;
};

std::string parseError(std::istream& in) {
  try {
    parseScenario(in, "test.scn");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(parsed)";
}

// Both lines are complete and valid before the failure, so a parser that took the failure for the
// end would return two steps and no error.
TEST(ScenarioRead, AReadThatFailsPartWayIsAnErrorNotAnEnd) {
  FailingBuffer buffer("state 3\nexpect starts 1\n");
  std::istream in(&buffer);
  EXPECT_EQ(parseError(in),
            "test.scn: reading failed after line 2 (Input/output error); expected a scenario "
            "file that can be read to its end");
}

TEST(ScenarioRead, ALineLongerThanTheLimitIsRefusedWithoutHoldingIt) {
  // The limit is 1048576 bytes (1 << 20). With "# " before that many x's the line is two bytes
  // over, and being a comment does not exempt it.
  std::istringstream in("state 3\n# " + std::string(std::size_t{1} << 20, 'x') + "\nstate 4\n");
  EXPECT_EQ(parseError(in),
            "test.scn:2: the line is longer than 1048576 bytes; expected a scenario file of "
            "short lines");
  // Two fewer x's make the line exactly 1048576 bytes, which is still accepted: the newline is not
  // counted.
  std::istringstream justFits("# " + std::string((std::size_t{1} << 20) - 2, 'x') + "\nstate 4\n");
  EXPECT_EQ(parseError(justFits), "(parsed)");
}

TEST(ScenarioFile, AnEndlessDeviceIsReadWithTheSameLimit) {
  try {
    loadScenarioFile("/dev/zero");
    FAIL() << "loaded an endless file";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/dev/zero:1: the line is longer than 1048576 bytes; expected a scenario file of "
              "short lines");
  }
}

// The commands that make transitions and reports overlap.
TEST(ScenarioParse, ReadsTheOverlapCommandsAndPrintsThemBack) {
  const Scenario scenario = parse(
      "hold\n"
      "state 3 nowait\n"
      "state -1 nowait # comment\n"
      "report 2\n"
      "report 1\n"
      "report all\n"
      "release\n"
      "settle\n");
  EXPECT_EQ(
      describe(scenario),
      (std::vector<std::string>{"1: hold", "2: state 3 nowait", "3: state -1 nowait", "4: report 2",
                                "5: report 1", "6: report all", "7: release", "8: settle"}));
  // A state line settles unless it says nowait. std::get throws if the step holds another kind of
  // action, which also fails the test.
  EXPECT_FALSE(std::get<Transition>(scenario.steps[1].action).settle);
  EXPECT_TRUE(std::get<Transition>(parse("state 3\n").steps[0].action).settle);
  // "report all" is stored as request 0, so 0 cannot also be a request number; the ReportZero case
  // below checks that "report 0" is refused.
  EXPECT_EQ(std::get<Report>(scenario.steps[5].action).request, 0);
}

// A second set of rows for the same test; its prefix must differ from BadLines. In
// NowaitWithoutCode the word stands where the code belongs, so it is reported as a bad code, not
// as a missing one.
INSTANTIATE_TEST_SUITE_P(
    OverlapLines, ScenarioParseError,
    ::testing::Values(
        BadLine{"NowaitMisspelt", "state 3 nowiat\n",
                "test.scn:1: unexpected 'nowiat' after a state code; expected 'state <code>' or "
                "'state <code> nowait'"},
        BadLine{"NowaitWithoutCode", "state nowait\n",
                "test.scn:1: 'nowait' is not a valid state code; expected 'state <code>' with a "
                "32-bit integer code"},
        BadLine{"ReportWithoutNumber", "report\n",
                "test.scn:1: 'report' needs a request number; expected 'report <n>' with a "
                "request number of 1 or more, or 'report all'"},
        BadLine{"ReportZero", "report 0\n",
                "test.scn:1: '0' is not a valid request number; expected 'report <n>' with a "
                "request number of 1 or more, or 'report all'"},
        BadLine{"ReportTwo", "report 1 2\n",
                "test.scn:1: unexpected '2' after a request number; expected 'report <n>' with "
                "a request number of 1 or more, or 'report all'"},
        BadLine{"HoldWithWord", "hold 2\n",
                "test.scn:1: unexpected '2' after 'hold'; expected 'hold' alone on its line"},
        BadLine{"SettleWithWord", "settle all\n",
                "test.scn:1: unexpected 'all' after 'settle'; expected 'settle' alone on its "
                "line"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return info.param.name; });

}  // namespace
}  // namespace jeq::host
