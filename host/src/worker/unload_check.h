// What must hold before a module library is unloaded: nothing of the
// module's is held by the platform, and no thread the module started still
// runs (unloading would pull the code from under it).
//
// Thread safety: none; used by the lifecycle thread.
#ifndef JEQ_HOST_WORKER_UNLOAD_CHECK_H
#define JEQ_HOST_WORKER_UNLOAD_CHECK_H

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "qel/platform/module_framework.h"
#include "worker/action_server.h"
#include "worker/transition_server.h"

namespace jeq::host {

// The threads of this process at its construction (from /proc/self/task).
class ThreadCensus {
 public:
  ThreadCensus();

  // How many threads run now that did not run at construction.
  [[nodiscard]] std::size_t startedSince() const;

  // startedSince(), once it is 0 or `bound` has passed. A thread that has
  // said it ended (as the platform's active-object workers do) may still be
  // listed for a moment before it leaves the process; this waits that out.
  [[nodiscard]] std::size_t startedSinceWithin(std::chrono::milliseconds bound) const;

 private:
  std::set<long> ids_;
};

// What the platform still holds of the module's, e.g. "1 registered
// client", "the notification of start #1 (never reported)"; empty when
// nothing.
std::vector<std::string> stillHeld(const HostTransitionServer& transitionServer,
                                   const EngineActionServers& actionServer);

// The step that must undo what `step` set up: disconnectModule for
// connectModule, stopModule for startModule, infraStopModule for
// infraRegisterModule, terminateModule for any other.
qel::platform::LifecycleStep releasingStep(qel::platform::LifecycleStep step);

// What the module still holds once its whole lifecycle ran, each part named
// with the step that should have released it, e.g. "the client registered
// in connectModule is still registered after disconnectModule; unregister it
// in disconnectModule"; empty when nothing. What a client still registered
// holds is its, and not named apart. `registeredIn`: the step in which
// each client still registered was registered; `engineHeld`: whether the
// module still holds the engine information or its action server.
std::string releaseProblem(const std::vector<qel::platform::LifecycleStep>& registeredIn,
                           bool engineHeld);

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_UNLOAD_CHECK_H
