// Fuzzer of jeq-host's command line (parseOptions).
//
// The input is the command line after the program's name, its arguments
// separated by NUL bytes (as /proc/PID/cmdline holds them). Whatever it is,
// parseOptions must answer, never throw, and answer the same twice; a usage
// error is one line of printable text that points to the help; options it
// answers to run with are within the ranges the help gives. A hang is caught
// by libFuzzer's -timeout.
//
// Runs on libFuzzer's thread; keeps no state between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "common/text.h"
#include "require.h"

namespace jeq::fuzz {
namespace {

using host::Options;
using host::ParsedCommandLine;

// Options to run with are within their ranges, and name each action server
// once.
void requireInRange(const Options& o) {
  const host::ActionServerOptions& a = o.actionServer;
  require(o.cycles >= 1, "--cycles below 1 accepted");
  require(o.timeout.count() >= 1 && o.stepTimeout.count() >= 1, "a timeout below 1 accepted");
  require(a.reportDelay.count() >= 0 && o.traceLevel >= 0, "a negative delay or level accepted");
  require(a.failStart >= 0 && a.failStop >= 0 && a.neverReport >= 0,
          "a negative request number accepted");
  require(o.memoryLimitMiB == 0 || o.memoryLimitMiB >= 64, "a memory limit below 64 accepted");
  require(!a.names.empty(), "no action server to serve");
  for (auto name = a.names.begin(); name != a.names.end(); ++name) {
    require(!name->empty(), "an empty action server name accepted");
    for (auto other = a.names.begin(); other != name; ++other) {
      require(*other != *name, "an action server named twice accepted");
    }
  }
}

ParsedCommandLine parse(const std::vector<const char*>& argv) {
  return requireNoThrow(
      [&argv] {
        return host::parseOptions(static_cast<int>(argv.size()), argv.data(), "/opt/jeq/module.so");
      },
      "parseOptions");
}

}  // namespace
}  // namespace jeq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using jeq::fuzz::require;
  using Outcome = jeq::host::ParsedCommandLine::Outcome;
  // Each argument NUL-terminated, the last one too.
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0 || data[size - 1] == 0) {
    arguments.pop_back();
  }
  std::vector<const char*> argv{"jeq-host"};
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }

  const jeq::host::ParsedCommandLine parsed = jeq::fuzz::parse(argv);
  const jeq::host::ParsedCommandLine again = jeq::fuzz::parse(argv);
  require(parsed.outcome == again.outcome && parsed.text == again.text,
          "the same command line answered differently");
  switch (parsed.outcome) {
    case Outcome::usageError: {
      constexpr std::string_view kEnd = "; see jeq-host --help";
      const std::string& text = parsed.text;
      require(text.size() > kEnd.size() &&
                  text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) == 0,
              "a usage error that does not point to the help");
      require(jeq::host::withoutControls(text) == text,
              "a usage error with a control byte or a byte outside UTF-8");
      break;
    }
    case Outcome::run:
      jeq::fuzz::requireInRange(parsed.options);
      break;
    case Outcome::help:
    case Outcome::version:
      require(!parsed.text.empty(), "an empty help or version");
      break;
  }
  return 0;
}
