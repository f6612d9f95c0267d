// ExploredRoad: how the scenario's transitions run in a schedule of
// --explore, on the lifecycle thread.
//
// Before each transition, the requests held by the schedule that are now due
// are reported, one at a time on the reporting thread, in a drawn order
// (each announced as a call, so that the supervisor bounds it); then the
// schedule decides whether the transition settles (it waits for its own
// completions and reports and for those of the earlier transitions that are
// not held) or is delivered while they are still outstanding.
//
// Expectations keep their meaning: every transition before the scenario's
// last expectation settles, and a request held there is held only until the
// next transition or settled point, so that each expectation judges the
// settled road (the scenario settles before each expectation, and the
// schedule's held requests are reported then, see settledPoint). From the
// last expectation on, requests may be held across later transitions and
// until after the client is unregistered and released, and transitions may
// overlap. At the scenario's end everything held but those kept until the
// release is reported and settled; those are reported by reportReleased()
// in the teardown.
//
// Lifetime: lives for one cycle; everything it is given outlives it.
#ifndef JEQ_HOST_WORKER_EXPLORED_ROAD_H
#define JEQ_HOST_WORKER_EXPLORED_ROAD_H

#include <chrono>
#include <cstddef>
#include <vector>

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
  // schedule decides; one the scenario delivers without settling
  // (`settles` false: "state <code> nowait") is always delivered so.
  void transition(std::size_t place, int state, bool settles);

  // Reports the held requests due at a settled point (before an
  // expectation, at the scenario's end): all but those kept until the
  // client's release.
  void settledPoint();

  // Reports the requests held until the client's release, after the
  // lifecycle's last step.
  void reportReleased();

 private:
  void report(const std::vector<int>& places, bool announced);

  ExploredSchedule& schedule_;
  HostTransitionServer& transitionServer_;
  EngineActionServers& actionServer_;
  Journal& journal_;
  const std::chrono::milliseconds timeout_;
  // Whether the scenario has an expectation, and the place of its last.
  bool expects_ = false;
  std::size_t lastExpectation_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_EXPLORED_ROAD_H
