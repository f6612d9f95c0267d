// The cycle's worker: a child process that the supervisor forks for each
// cycle while the supervisor itself runs no thread besides its main one
// (so the fork copies no lock held by another thread). The worker loads the
// module, drives the lifecycle and the scenario, sends every event to the
// supervisor as it happens and ends, so that nothing of a module outlives
// its cycle.
//
// Its main thread is the "lifecycle" thread; a control thread takes the
// supervisor's interrupt from the socket and requests the interruption.
#ifndef JEQ_HOST_WORKER_WORKER_H
#define JEQ_HOST_WORKER_WORKER_H

#include <string>

#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"
#include "common/timeline.h"

namespace jeq::host {

// Runs cycle `number` in the calling (just forked) process and ends it:
// events go to `socket`, and into `timeline` when --timeline is given.
// Before anything else it closes every descriptor but the standard streams
// and `socket`, so that the module holds none of the supervisor's, and sets
// --memory-limit's bound.
[[noreturn]] void runWorker(int socket, int number, const Options& options,
                            const std::string& modulePath, const Scenario& scenario,
                            Timeline& timeline);

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_WORKER_H
