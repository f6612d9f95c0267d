// ExploredRoad: how the scenario's transitions run in a schedule of
// --explore, on the lifecycle thread.
//
// Every transition is delivered without waiting for its completions; then
// the held requests now due are reported, one at a time on the reporting
// thread, in a drawn order; then the schedule decides whether the next
// transition finds everything earlier settled (the reports and completions
// not held have come) or comes while they are still outstanding.
//
// Expectations keep their meaning: every transition up to the scenario's
// last expectation is settled before the next line runs, and a request held
// there is reported at the end of its own transition (in a drawn order with
// the others), so that each expectation judges the settled road. From the
// last expectation on, requests may be held across later transitions and
// until after the client is unregistered and released, and transitions may
// overlap. After the scenario's last transition everything held but those
// kept until the release is reported and settled; those are reported by
// reportReleased() in the teardown.
//
// Lifetime: lives for one cycle; everything it is given outlives it.
#ifndef JEQ_HOST_WORKER_EXPLORED_ROAD_H
#define JEQ_HOST_WORKER_EXPLORED_ROAD_H

#include <chrono>
#include <cstddef>

#include "common/scenario.h"
#include "worker/action_server.h"
#include "worker/explored_schedule.h"
#include "worker/journal.h"
#include "worker/transition_server.h"

namespace jeq::host {

class ExploredRoad {
 public:
  ExploredRoad(ExploredSchedule& schedule, const Scenario& scenario,
               HostTransitionServer& transitionServer, EngineActionServers& actionServer,
               Journal& journal, std::chrono::milliseconds timeout);

  // Runs the transition to `state`, step `place` of the scenario, as the
  // schedule decides.
  void transition(std::size_t place, int state);

  // Reports the requests held until the client's release, each bounded by
  // the timeout, after the lifecycle's last step.
  void reportReleased();

 private:
  void report(const std::vector<int>& places, std::chrono::steady_clock::time_point deadline);

  ExploredSchedule& schedule_;
  HostTransitionServer& transitionServer_;
  EngineActionServers& actionServer_;
  Journal& journal_;
  const std::chrono::milliseconds timeout_;
  // The place of the scenario's last expectation (0 and none when it has
  // none), and of its last transition.
  std::size_t lastExpectation_ = 0;
  bool expects_ = false;
  std::size_t lastTransition_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_EXPLORED_ROAD_H
