// One cycle of the host: load the module library, drive the module's
// lifecycle with the scenario run between its start and stop steps, and
// unload the library if nothing of the module's is still held.
//
// A cycle installs a fresh transition-action server and engine-information
// interface in the platform and removes them before it unloads. It runs on
// the calling ("lifecycle") thread, which must not be one of the servers'.
#ifndef JEQ_HOST_CYCLE_H
#define JEQ_HOST_CYCLE_H

#include <cstddef>
#include <map>
#include <string>

#include "interrupt.h"
#include "journal.h"
#include "options.h"
#include "scenario.h"

namespace jeq::host {

struct CycleOutcome {
  // 0: all steps confirmed and all expectations held; 1: a run-time failure
  // or a failed expectation; 2: the library or module could not be used.
  int exitCode = 0;
  // False when the library stays loaded; no further cycle may run then.
  bool unloaded = false;
  // Whether dlopen succeeded.
  bool loaded = false;
  int stepsConfirmed = 0;
  int expectationsHeld = 0;
  int expectationsFailed = 0;
  Counts counts;
};

// How often an expectation held and failed over the cycles of a run.
struct ExpectationTally {
  int held = 0;
  int failed = 0;
};

// The tallies of a run, by the expectation's place in the scenario's steps.
using ExpectationTallies = std::map<std::size_t, ExpectationTally>;

// Runs cycle `number`. Once `interruption` is requested, the rest of the
// scenario is skipped and the remaining lifecycle steps run; pauses end at
// once. Adds each expectation's outcome to `tallies`.
CycleOutcome runCycle(int number, const Options& options, const std::string& modulePath,
                      const Scenario& scenario, Journal& journal, Interruption& interruption,
                      ExpectationTallies& tallies);

}  // namespace jeq::host

#endif  // JEQ_HOST_CYCLE_H
