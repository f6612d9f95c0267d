/*
 * Drives each transition through three steps: report the held requests now due, tell the schedule
 * whether an expectation still follows, then run the transition or merely deliver it. The schedule
 * picks the requests and their order, while the action server does the reporting.
 */
#include "worker/explored_road.h"

#include <string>
#include <variant>

namespace jeq::host {

ExploredRoad::ExploredRoad(ExploredSchedule& schedule, const Scenario& scenario,
                           HostTransitionServer& transitionServer,
                           EngineActionServers& actionServer, Journal& journal,
                           std::chrono::milliseconds timeout)
    : schedule_(schedule),
      transitionServer_(transitionServer),
      actionServer_(actionServer),
      journal_(journal),
      timeout_(timeout) {
  // The last match wins. `expects_` tells a scenario without expectations from one whose only
  // expectation is step 0.
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const auto& action = scenario.steps[i].action;
    if (std::holds_alternative<ExpectVerdict>(action) ||
        std::holds_alternative<ExpectCount>(action)) {
      lastExpectation_ = i;
      expects_ = true;
    }
  }
}

void ExploredRoad::transition(std::size_t place, int state, bool settles) {
  report(schedule_.dueAfterTransition(), true);
  // With the last expectation at step 4, step 3 must settle and step 5 may overlap.
  const bool looked = expects_ && place < lastExpectation_;
  schedule_.keepTransitionsSettled(looked);
  // The draw comes last, so a step that is `nowait` or must settle takes nothing from the
  // schedule's stream.
  if (settles && (looked || !schedule_.deliverUnsettled(state))) {
    transitionServer_.runTransition(state);
  } else {
    transitionServer_.deliverTransition(state);
  }
}

void ExploredRoad::settledPoint() { report(schedule_.dueAtSettledPoint(false), true); }

void ExploredRoad::reportReleased() { report(schedule_.dueAtSettledPoint(true), false); }

void ExploredRoad::report(const std::vector<int>& places, bool announced) {
  for (const int place : places) {
    if (announced) {
      journal_.enter("report " + std::to_string(place));
    }
    if (actionServer_.reportHeld(place, timeout_) == EngineActionServers::HeldReport::timedOut) {
      journal_.failure("report did not return",
                       "serverDone of request " + std::to_string(place) +
                           ", held by the schedule, did not return within " +
                           std::to_string(timeout_.count()) +
                           " ms; the module's callback blocks (raise --timeout if it is merely "
                           "slow)");
      // The remaining places are given up: the schedule has already dropped them from its held
      // list.
      return;
    }
  }
}

}  // namespace jeq::host
