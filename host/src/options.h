// The command line of jeq-host.
//
// parseOptions is a pure function of argv: it prints nothing and answers
// either the options to run with, the help text, or one line of usage error.
#ifndef JEQ_HOST_OPTIONS_H
#define JEQ_HOST_OPTIONS_H

#include <chrono>
#include <string>

#include "action_server.h"

namespace jeq::host {

struct Options {
  // Empty: the module library built beside the program.
  std::string modulePath;
  std::string moduleName = "JEQ_TA_CONFIGURE Module";
  // Empty: the built-in scenario.
  std::string scenarioPath;
  int cycles = 1;
  // Bound on each wait: a completion, the reports of a transition, the end
  // of the active objects before unloading.
  std::chrono::milliseconds timeout{3000};
  ActionServerOptions actionServer;
  int traceLevel = 0;
  // Empty: no timeline file.
  std::string timelinePath;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, usageError };
  Outcome outcome = Outcome::run;
  Options options;
  // The help text (help) or the one-line error (usageError).
  std::string text;
};

ParsedCommandLine parseOptions(int argc, const char* const* argv);

}  // namespace jeq::host

#endif  // JEQ_HOST_OPTIONS_H
