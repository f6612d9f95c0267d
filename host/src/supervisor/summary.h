// The summary of a run: its one line on the output, and the same figures as
// JSON for pipelines (--summary-json).
//
// Pure functions of a RunSummary; no state.
#ifndef JEQ_HOST_SUPERVISOR_SUMMARY_H
#define JEQ_HOST_SUPERVISOR_SUMMARY_H

#include <string>

#include <nlohmann/json.hpp>

#include "common/counts.h"
#include "common/cycle_outcome.h"
#include "common/scenario.h"

namespace jeq::host {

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
};

// "summary: 3 cycles; ...; exit 0".
std::string summaryLine(const RunSummary& summary);

// The figures of `summary`, and each expectation of `scenario` with how
// often it held and failed.
nlohmann::json summaryJson(const RunSummary& summary, const Scenario& scenario,
                           const ExpectationTallies& tallies);

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_SUMMARY_H
