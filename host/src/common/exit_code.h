// The exit statuses of jeq-host, named once.
#ifndef JEQ_HOST_COMMON_EXIT_CODE_H
#define JEQ_HOST_COMMON_EXIT_CODE_H

#include <algorithm>

namespace jeq::host {

enum class ExitCode : int {
  // Every step confirmed, every expectation held.
  ok = 0,
  // A run-time failure or a failed expectation.
  failed = 1,
  // Bad usage or input, or a module that cannot be used.
  unusable = 2,
};

// The status of a run ended by `signal`: 128 + its number.
constexpr int interruptedExit(int signal) { return 128 + signal; }

constexpr int code(ExitCode exit) { return static_cast<int>(exit); }

// The graver of the status `current` and `exit`.
constexpr int worst(int current, ExitCode exit) { return std::max(current, code(exit)); }

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_EXIT_CODE_H
