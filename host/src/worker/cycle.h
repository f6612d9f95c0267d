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
#ifndef JEQ_HOST_WORKER_CYCLE_H
#define JEQ_HOST_WORKER_CYCLE_H

#include <string>

#include "common/cycle_outcome.h"
#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"
#include "worker/interrupt.h"
#include "worker/journal.h"

namespace jeq::host {

// Runs cycle `number`, sending its events to `sink` and recording into
// `timeline` (which sends to the same sink, when it records). Once
// `interruption` is requested, the rest of the scenario is skipped and the
// remaining lifecycle steps run; pauses end at once.
void runCycle(int number, const Options& options, const std::string& modulePath,
              const Scenario& scenario, EventSink& sink, Timeline& timeline,
              Interruption& interruption);

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_CYCLE_H
