// One cycle of the host: load the module library, drive the module's
// lifecycle with the scenario run between its start and stop steps, and
// unload the library if nothing of the module's is still held.
//
// A cycle installs a fresh transition-action server and engine-information
// interface in the platform and removes them before it unloads. It runs on
// the calling ("lifecycle") thread, which must not be one of the servers'.
#ifndef JEQ_HOST_CYCLE_H
#define JEQ_HOST_CYCLE_H

#include <string>
#include <vector>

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
  std::vector<std::string> transitionLines;
};

CycleOutcome runCycle(int number, const Options& options, const std::string& modulePath,
                      const Scenario& scenario, Journal& journal);

}  // namespace jeq::host

#endif  // JEQ_HOST_CYCLE_H
