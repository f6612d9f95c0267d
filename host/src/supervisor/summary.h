// The summary of a run: its one line on the output, and the same figures as
// JSON for pipelines (--summary-json).
//
// Pure functions of a RunSummary; no state.
#ifndef JEQ_HOST_SUPERVISOR_SUMMARY_H
#define JEQ_HOST_SUPERVISOR_SUMMARY_H

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/counts.h"
#include "common/cycle_outcome.h"
#include "common/scenario.h"

namespace jeq::host {

// The first failure of a run, where it happened.
struct FirstFailure {
  // The message as printed, without the program's name.
  std::string message;
  // The cycle it came in, from 1; 0 for the run itself (a fault point that
  // never fired, an output that could not be written).
  int cycle = 0;
  // Where the cycle was: a lifecycle step's name, "load", "GetKul2Module",
  // "the scenario", "teardown" or "unload"; empty for the run itself.
  std::string step;
  // In the scenario, the state of the latest transition, if one began.
  std::optional<int> state;
};

struct RunSummary {
  int cycles = 0;
  // Over all cycles, and of the last one.
  Counts total;
  CycleOutcome last;
  int expectationsHeld = 0;
  int expectationsFailed = 0;
  // The signal that interrupted the run, or 0.
  int interruptedBy = 0;
  int exitCode = 0;
  // The first error or failure, if any came.
  std::optional<FirstFailure> firstFailure;
  // Over all cycles, the requests and reports of each action server the
  // engine serves, by its name.
  std::map<std::string, Counts> servers;
};

// "summary: 3 cycles; ...; exit 0".
std::string summaryLine(const RunSummary& summary);

// The figures of `summary`, and each expectation of `scenario` with how
// often it held and failed.
nlohmann::json summaryJson(const RunSummary& summary, const Scenario& scenario,
                           const ExpectationTallies& tallies);

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_SUMMARY_H
