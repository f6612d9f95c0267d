// Scenario: what the host does between the module's start and stop steps.
//
// A scenario is a list of steps read from a small line-based language:
//
//   # a comment; blank lines are ignored
//   state <code>                      the engine enters transition state <code>
//                                     and the host settles (see below)
//   state <code> nowait               the same transition, delivered
//                                     (stateChanged, evaluateState,
//                                     performAction) without settling
//   pause <milliseconds>              the host waits (0 to 60000)
//   hold                              from here on the action server keeps
//                                     every new request unreported
//   release                           ends `hold`; held requests stay held
//   report <n>                        reports held request <n> now, on the
//                                     reporting thread, and waits until its
//                                     serverDone has returned
//   report all                        reports every held request so, in the
//                                     order they were made
//   settle                            waits until the active objects have
//                                     run what is queued on them, every
//                                     request not held is reported and every
//                                     completion of one has run
//   expect verdict SOMETHING_TO_DO    every client's verdict in the latest state
//   expect verdict NOTHING_TO_DO
//   expect starts <n>                 requests and reports since the scenario
//   expect stops <n>                  began, and completions that ran
//   expect reports <n>
//   expect completions <n>
//
// Requests are numbered from 1 in the order they were made in the cycle,
// starts and stops together. Holding wins over --report-inline (a held
// request is not reported inside start or stop); --fail-start and
// --fail-stop refuse a request before it could be held, and the request that
// --never-report keeps is kept for good, never held. A `report <n>` of a
// request that is not held (never made, already reported, kept for good) is
// a failure of the scenario. Every expectation, and the scenario's end, is
// preceded by an implicit `settle`. Requests still held when the scenario
// ends are reported after the module's last lifecycle step, with the client
// unregistered and released, before the checks that precede unloading; their
// completions may then be dropped.
//
// Parsing is a pure function of its input; a parsed scenario is an
// immutable value.
#ifndef JEQ_HOST_COMMON_SCENARIO_H
#define JEQ_HOST_COMMON_SCENARIO_H

#include <chrono>
#include <istream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/counts.h"

namespace jeq::host {

// `settle`: whether the host settles after delivering it (not "nowait").
struct Transition {
  int state = 0;
  bool settle = true;
};

struct Hold {};

struct Release {};

// `request` 0 is "report all".
struct Report {
  int request = 0;
};

struct Settle {};

struct Pause {
  std::chrono::milliseconds duration{0};
};

struct ExpectVerdict {
  bool work = false;
};

// `counter` is one of the counts a scenario may expect (see counts.def).
struct ExpectCount {
  Count counter = &Counts::starts;
  int expected = 0;
};

struct ScenarioStep {
  // The line of the source it came from, for messages.
  int line = 0;
  std::variant<Transition, Pause, ExpectVerdict, ExpectCount, Hold, Release, Report, Settle> action;
};

struct Scenario {
  // The file name, or "<built-in>".
  std::string source;
  std::vector<ScenarioStep> steps;
};

// Bad scenario input. what() is one line: "FILE:LINE: what is wrong; what is
// expected" (without LINE when the file cannot be read).
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `in`, naming it `source` in messages. Throws ScenarioError at the
// first bad line (also one longer than 1 MiB, of which no more is held, and
// the line past 1,000,000 commands), or when reading fails part-way; words
// quoted from a line are shown escaped and shortened (see printable()).
Scenario parseScenario(std::istream& in, const std::string& source);

// Reads and parses the file at `path`, with the limits above whatever kind
// of file it is (a pipe, a device); a UTF-8 byte-order mark at its start is
// skipped. "-" is the standard input, named "<stdin>" in messages. Throws
// ScenarioError, also for a directory and for a file that holds no command.
Scenario loadScenarioFile(const std::string& path);

// The step as the scenario language writes it, e.g. "expect starts 2".
std::string commandText(const ScenarioStep& step);

// The scenario run when none is given: the engine is configured at state 3,
// stays configured through other states, is reset at 1, configured again at
// 3 and reset at 7.
Scenario builtInScenario();

// The text of the built-in scenario, in the language above.
const char* builtInScenarioText();

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_SCENARIO_H
