// Fuzzer of jeq-host's scenario parser (parseScenario).
//
// The input is the text of a scenario file. Whatever it is, parseScenario
// either answers a scenario or throws ScenarioError, never another
// exception; an error is one line of printable text that names the file and
// a line of the input ("fuzz.scn:LINE: ..."). A scenario answered has its
// steps on lines of the input in order, and the text of its commands
// (commandText) parses to the same commands.
//
// Runs on libFuzzer's thread; keeps no state between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/scenario.h"
#include "common/text.h"
#include "require.h"

namespace jeq::fuzz {
namespace {

constexpr std::string_view kSource = "fuzz.scn";

// An error names the file and one of the input's `lines`, in one line.
void requireWellFormed(const std::string& message, std::size_t lines) {
  require(host::withoutControls(message) == message,
          "an error with a control byte or a byte outside UTF-8");
  require(message.compare(0, kSource.size() + 1, std::string(kSource) + ":") == 0,
          "an error that does not name the file");
  std::size_t at = kSource.size() + 1;
  std::size_t line = 0;
  while (at < message.size() && message[at] >= '0' && message[at] <= '9' && line <= lines) {
    line = line * 10 + static_cast<std::size_t>(message[at++] - '0');
  }
  require(line >= 1 && line <= lines && message.compare(at, 2, ": ") == 0,
          "an error that does not name a line of the input");
}

// Parses `text`; answers its steps, or none once its error is checked.
std::vector<host::ScenarioStep> parse(const std::string& text, std::size_t lines) {
  return requireNoThrow(
      [&text, lines]() -> std::vector<host::ScenarioStep> {
        std::istringstream in(text);
        try {
          return host::parseScenario(in, std::string(kSource)).steps;
        } catch (const host::ScenarioError& e) {
          requireWellFormed(e.what(), lines);
          return {};
        }
      },
      "parseScenario, with an exception other than ScenarioError,");
}

}  // namespace
}  // namespace jeq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using jeq::fuzz::require;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const std::vector<jeq::host::ScenarioStep> steps = jeq::fuzz::parse(text, lines);
  std::string commands;
  int previous = 0;
  for (const jeq::host::ScenarioStep& step : steps) {
    require(step.line > previous && static_cast<std::size_t>(step.line) <= lines,
            "a step on no line of the input, or out of order");
    previous = step.line;
    commands += jeq::host::commandText(step) + "\n";
  }
  const std::vector<jeq::host::ScenarioStep> again = jeq::fuzz::parse(commands, steps.size() + 1);
  require(again.size() == steps.size(), "the commands' text parses to another number of steps");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    require(jeq::host::commandText(again[i]) == jeq::host::commandText(steps[i]) &&
                again[i].line == static_cast<int>(i) + 1,
            "a command's text parses to another command");
  }
  return 0;
}
