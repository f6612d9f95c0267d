// One cycle of the host: load the module library, drive the module's
// lifecycle with the scenario run between its start and stop steps, and
// unload the library if nothing of the module's is still held.
//
// A cycle installs a fresh transition-action server and engine-information
// interface in the platform and removes them before it unloads. It runs on
// the calling ("lifecycle") thread, which must not be one of the servers',
// in a cycle's worker or, with --in-process, in the host itself. Everything
// it observes goes to the given event sink as it happens: where it is (each
// place that may hang or crash is announced before it is entered), each
// confirmed step, each expectation's outcome, and last its outcome.
#ifndef JEQ_HOST_CYCLE_H
#define JEQ_HOST_CYCLE_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "event_stream.h"
#include "interrupt.h"
#include "journal.h"
#include "options.h"
#include "scenario.h"

namespace jeq::host {

struct CycleOutcome {
  // An ExitCode: ok, failed (a run-time failure or a failed expectation),
  // unusable (the library or module could not be used).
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

// The parts of an outcome that only the cycle knows (exit code, load and
// unload), as the outcome record's text, and read back into `outcome`.
std::string outcomeText(const CycleOutcome& outcome);
void applyOutcome(CycleOutcome& outcome, std::string_view text);

// Runs cycle `number`, sending its events to `sink` and recording into
// `timeline` (which sends to the same sink, when it records). Once
// `interruption` is requested, the rest of the scenario is skipped and the
// remaining lifecycle steps run; pauses end at once.
void runCycle(int number, const Options& options, const std::string& modulePath,
              const Scenario& scenario, EventSink& sink, Timeline& timeline,
              Interruption& interruption);

}  // namespace jeq::host

#endif  // JEQ_HOST_CYCLE_H
