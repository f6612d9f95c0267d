/*
 * Turns the line-based scenario language into a list of steps, and turns a step back into its
 * command. parseScenario takes one bounded line at a time, cuts the comment, splits the rest into
 * words and hands them to a LineParser, which answers one step or throws a ScenarioError naming
 * source and line. Besides the line number and the steps, what carries over between lines is
 * whether a `state` command has come yet, since `expect verdict` depends on it. Files and standard
 * input must hold at least one command; the built-in text goes through the same parser.
 */
#include "common/scenario.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "common/verdict.h"

namespace jeq::host {
namespace {

// The usage text for `pause` in LineParser::parse spells this limit out as 60000, so the two
// change together.
constexpr long long kMaxPauseMs = 60000;
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxSteps = 1000000;
// Written by hand for error messages: a command added to LineParser::parse has to be added here
// too.
constexpr const char* kCommands =
    "'state', 'pause', 'expect', 'hold', 'release', 'report' or 'settle'";
constexpr const char* kExpectations = "'verdict', 'starts', 'stops', 'reports' or 'completions'";

// Uses printable's default limit, so at most 60 characters of a word from the input reach a
// message.
std::string quote(const std::string& word) { return "'" + printable(word) + "'"; }

// Reads the next line into `line`, keeping at most kMaxLineBytes + 1 of its
// bytes (the rest of a longer line is never held); answers false at the end
// of the input or when reading fails.
bool readLine(std::istream& in, std::string& line) {
  // The caller reuses one string for the whole input, so the previous line has to go first.
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  // Tells a last line without a newline from the end of input: "state 3" at the very end answers
  // true, and the next call, which reads nothing, answers false. A blank line also answers true,
  // with `line` empty.
  bool any = false;
  try {
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in.setstate(std::ios::eofbit);
        return any;
      }
      any = true;
      if (c == '\n') {
        return true;
      }
      // Stops with kMaxLineBytes + 1 bytes held, which is how the caller recognises a line that is
      // too long. The rest of that line is still in the stream, so the caller must give up rather
      // than read on.
      if (line.size() > kMaxLineBytes) {
        return true;
      }
      line.push_back(static_cast<char>(c));
    }
  } catch (...) {
    // Makes an exception look like the end of the input to the loop; badbit is what lets
    // parseScenario tell the two apart afterwards.
    in.setstate(std::ios::badbit);
    return false;
  }
}

std::vector<std::string> words(const std::string& line) {
  // Without a '#', find gives npos and substr keeps the whole line. The cut needs no space before
  // it: "state 3#go" gives "state" and "3", and a line that is all comment gives no words.
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> result;
  for (std::string word; in >> word;) {
    result.push_back(word);
  }
  return result;
}

std::optional<long long> integer(const std::string& word) {
  long long value = 0;
  const char* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // Both tests are needed: `ec` catches a word without digits and a value too large for long long,
  // `ptr` catches trailing characters as in "12x". A leading '-' is accepted, a leading '+' is
  // not.
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// Parses the words of one line. There must be at least one word, as parse reads the first
// unchecked, and the source name is held by reference, so it must outlive the parser.
class LineParser {
 public:
  LineParser(const std::string& source, int line, std::vector<std::string> words)
      : source_(source), line_(line), words_(std::move(words)) {}

  [[nodiscard]] ScenarioStep parse(bool afterTransition) const {
    const std::string& command = words_[0];
    if (command == "state") {
      return transition();
    }
    if (command == "hold" || command == "release" || command == "settle") {
      return bare(command);
    }
    if (command == "report") {
      return report();
    }
    if (command == "pause") {
      return step(Pause{std::chrono::milliseconds(
          argument(1, "a duration", "'pause <milliseconds>' with 0 to 60000 milliseconds", 0,
                   kMaxPauseMs))});
    }
    if (command == "expect") {
      return expectation(afterTransition);
    }
    // Since fail never returns, the function needs no return statement here; the same holds at the
    // end of expectation and verdict.
    fail("unknown command " + quote(command), std::string("one of ") + kCommands);
  }

 private:
  [[nodiscard]] ScenarioStep transition() const {
    const char* const usage = "'state <code>' with a 32-bit integer code";
    // Counts as the keyword just in third place: "state nowait" has two words, so "nowait" is then
    // refused as a state code.
    const bool nowait = words_.size() == 3 && words_[2] == "nowait";
    if (words_.size() == 3 && !nowait) {
      fail("unexpected " + quote(words_[2]) + " after a state code",
           "'state <code>' or 'state <code> nowait'");
    }
    // argument refuses words after the one it reads, so a trailing "nowait" is taken off first:
    // "state 4 nowait" is read again as "state 4" and gives {4, settle = false}.
    const LineParser code(
        source_, line_,
        nowait ? std::vector<std::string>(words_.begin(), words_.end() - 1) : words_);
    return step(Transition{
        static_cast<int>(code.argument(1, "a state code", usage, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max())),
        !nowait});
  }

  [[nodiscard]] ScenarioStep report() const {
    const char* const usage = "'report <n>' with a request number of 1 or more, or 'report all'";
    if (words_.size() == 2 && words_[1] == "all") {
      // 0 can stand for "all" because the numeric form below starts at 1, so "report 0" is refused
      // and never mistaken for it.
      return step(Report{0});
    }
    return step(Report{static_cast<int>(
        argument(1, "a request number", usage, 1, std::numeric_limits<int>::max()))});
  }

  // A command of one word: hold, release or settle.
  [[nodiscard]] ScenarioStep bare(const std::string& command) const {
    if (words_.size() > 1) {
      fail("unexpected " + quote(words_[1]) + " after " + quote(command),
           quote(command) + " alone on its line");
    }
    if (command == "hold") {
      return step(Hold{});
    }
    if (command == "release") {
      return step(Release{});
    }
    // parse sends just three commands here, so what is neither hold nor release is settle.
    return step(Settle{});
  }

  [[nodiscard]] ScenarioStep expectation(bool afterTransition) const {
    if (words_.size() < 2) {
      fail("'expect' needs what to expect", std::string("one of ") + kExpectations);
    }
    const std::string& what = words_[1];
    if (what == "verdict") {
      return verdict(afterTransition);
    }
    for (const CountInfo& count : kCounts) {
      // The countable names come from the kCounts table, while the list shown in errors is the
      // hand-written kExpectations; a change to the expectable counts has to be made in both.
      if (count.expectable && what == count.name) {
        const std::string usage = "'expect " + what + " <n>' with a count of 0 or more";
        return step(ExpectCount{
            count.member,
            static_cast<int>(argument(2, "a count", usage, 0, std::numeric_limits<int>::max()))});
      }
    }
    fail("unknown expectation " + quote(what), std::string("one of ") + kExpectations);
  }

  [[nodiscard]] ScenarioStep verdict(bool afterTransition) const {
    const std::string usage = std::string("'expect verdict ") + verdictWord(true) +
                              "' or 'expect verdict " + verdictWord(false) + "'";
    if (words_.size() != 3) {
      fail("'expect verdict' needs exactly one verdict", usage);
    }
    // Tested before the verdict word itself, so a misspelt verdict ahead of the first `state` line
    // is reported as the missing `state` line.
    if (!afterTransition) {
      fail("'expect verdict' before any 'state' line", "a 'state <code>' line before it");
    }
    if (const std::optional<bool> work = verdictOfWord(words_[2])) {
      return step(ExpectVerdict{*work});
    }
    fail("unknown verdict " + quote(words_[2]), usage);
  }

  // Reads the word at `index` as the command's last word and as an integer from `min` to `max`,
  // both included. The words before `index` must exist, because commandBefore reads them
  // unchecked. `what` must begin with its article, as in "a count". Callers narrow the result to
  // int, which the bounds they pass make lossless.
  [[nodiscard]] long long argument(std::size_t index, const std::string& what,
                                   const std::string& usage, long long min, long long max) const {
    if (words_.size() <= index) {
      fail("'" + commandBefore(index) + "' needs " + what, usage);
    }
    if (words_.size() > index + 1) {
      fail("unexpected " + quote(words_[index + 1]) + " after " + what, usage);
    }
    const std::optional<long long> value = integer(words_[index]);
    if (!value || *value < min || *value > max) {
      // Drops the article from `what`: "a state code" becomes "state code", giving "'x' is not a
      // valid state code".
      fail(quote(words_[index]) + " is not a valid " + what.substr(what.find(' ') + 1), usage);
    }
    return *value;
  }

  // The command's words before its argument at `index`, e.g. "expect starts".
  [[nodiscard]] std::string commandBefore(std::size_t index) const {
    std::string command = words_[0];
    for (std::size_t i = 1; i < index; ++i) {
      command += " " + words_[i];
    }
    return command;
  }

  template <typename Action>
  [[nodiscard]] ScenarioStep step(Action action) const {
    return ScenarioStep{line_, action};
  }

  [[noreturn]] void fail(const std::string& wrong, const std::string& expected) const {
    // The source name is escaped but shown whole, unlike quoted words, so that the file can still
    // be found from the message.
    throw ScenarioError(printable(source_, std::string::npos) + ":" + std::to_string(line_) + ": " +
                        wrong + "; expected " + expected);
  }

  const std::string& source_;
  const int line_;
  const std::vector<std::string> words_;
};

// `scenario`, unless it holds no command.
Scenario withCommands(Scenario scenario) {
  if (scenario.steps.empty()) {
    throw ScenarioError(printable(scenario.source, std::string::npos) +
                        ": holds no command, only blank lines or comments; expected at least one "
                        "'state', 'pause' or 'expect' line");
  }
  return scenario;
}

}  // namespace

Scenario parseScenario(std::istream& in, const std::string& source) {
  Scenario scenario{source, {}};
  bool afterTransition = false;
  int number = 0;
  const std::string shown = printable(source, std::string::npos);
  for (std::string line; readLine(in, line);) {
    ++number;
    if (line.size() > kMaxLineBytes) {
      throw ScenarioError(shown + ":" + std::to_string(number) + ": the line is longer than " +
                          std::to_string(kMaxLineBytes) +
                          " bytes; expected a scenario file of short lines");
    }
    // Tested before the line is split, so once the list is full any further line ends the parse,
    // even a blank one.
    if (scenario.steps.size() >= kMaxSteps) {
      throw ScenarioError(shown + ":" + std::to_string(number) + ": more than " +
                          std::to_string(kMaxSteps) +
                          " commands; expected a scenario of at most that many, repeated with "
                          "--cycles");
    }
    // The mark is three bytes long and would otherwise stick to the first word, making "state" an
    // unknown command.
    if (number == 1 && startsWithByteOrderMark(line)) {
      line.erase(0, 3);
    }
    std::vector<std::string> tokens = words(line);
    if (tokens.empty()) {
      // Skipped lines still count in `number`, so messages and steps keep the line numbers of the
      // source.
      continue;
    }
    const LineParser parser(source, number, std::move(tokens));
    scenario.steps.push_back(parser.parse(afterTransition));
    // Updated after the line is parsed and never reset: one `state` line allows `expect verdict`
    // on each later line.
    afterTransition =
        afterTransition || std::holds_alternative<Transition>(scenario.steps.back().action);
  }
  // readLine answers false both at the end and on a failure. Without this test, input that broke
  // off part-way would pass for a shorter, complete scenario.
  if (in.bad()) {
    throw ScenarioError(shown + ": reading failed after line " + std::to_string(number) + " (" +
                        errnoText(errno != 0 ? errno : EIO) +
                        "); expected a scenario file that can be read to its end");
  }
  return scenario;
}

Scenario loadScenarioFile(const std::string& path) {
  // Decided before the file system is asked, so a file really named "-" has to be given as "./-".
  if (path == "-") {
    return withCommands(parseScenario(std::cin, "<stdin>"));
  }
  const std::string shown = printable(path, std::string::npos);
  std::error_code ignored;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // refused by name here. An error from the check itself counts as "not a directory" and is left
  // for the open below to report.
  if (std::filesystem::is_directory(path, ignored)) {
    throw ScenarioError(shown +
                        ": is a directory, not a scenario file; expected a readable file given "
                        "with --scenario");
  }
  std::ifstream in(path);
  if (!in) {
    throw ScenarioError(shown + ": cannot read the scenario file (" + errnoText(errno) +
                        "); expected a readable file given with --scenario");
  }
  return withCommands(parseScenario(in, path));
}

// Builds the text from the parsed values, not from the source line, so spacing, comments and
// leading zeros are gone: "pause  007" comes back as "pause 7".
std::string commandText(const ScenarioStep& step) {
  // std::visit needs a call operator for each alternative of the variant, so a new kind of step
  // does not compile until it has its text here.
  struct Text {
    std::string operator()(const Transition& t) const {
      return "state " + std::to_string(t.state) + (t.settle ? "" : " nowait");
    }
    std::string operator()(const Hold& /*hold*/) const { return "hold"; }
    std::string operator()(const Release& /*release*/) const { return "release"; }
    std::string operator()(const Report& r) const {
      return "report " + (r.request == 0 ? std::string("all") : std::to_string(r.request));
    }
    std::string operator()(const Settle& /*settle*/) const { return "settle"; }
    std::string operator()(const Pause& p) const {
      return "pause " + std::to_string(p.duration.count());
    }
    std::string operator()(const ExpectVerdict& v) const {
      return std::string("expect verdict ") + verdictWord(v.work);
    }
    std::string operator()(const ExpectCount& c) const {
      return std::string("expect ") + countName(c.counter) + " " + std::to_string(c.expected);
    }
  };
  return std::visit(Text{}, step.action);
}

const char* builtInScenarioText() {
  // The two comment lines count as lines, so the eight steps carry the numbers 3 to 10. Each piece
  // needs its own "\n", since adjacent literals are joined without one.
  return "# The engine is configured at state 3, stays configured through other\n"
         "# states, is reset at 1, configured again at 3 and reset at 7.\n"
         "state 3\n"
         "state 4\n"
         "state 5\n"
         "state 1\n"
         "state 2\n"
         "state 3\n"
         "state 6\n"
         "state 7\n";
}

Scenario builtInScenario() {
  std::istringstream in(builtInScenarioText());
  return parseScenario(in, "<built-in>");
}

}  // namespace jeq::host
