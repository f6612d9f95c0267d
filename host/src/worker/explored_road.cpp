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
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const auto& action = scenario.steps[i].action;
    if (std::holds_alternative<Transition>(action)) {
      lastTransition_ = i;
    } else if (!std::holds_alternative<Pause>(action)) {
      lastExpectation_ = i;
      expects_ = true;
    }
  }
}

void ExploredRoad::transition(std::size_t place, int state) {
  const bool looked = expects_ && place < lastExpectation_;
  schedule_.keepTransitionsSettled(looked);
  transitionServer_.deliverTransition(state);
  journal_.enter("completions " + std::to_string(state));
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  report(schedule_.dueAfterTransition(), deadline);
  if (looked || place == lastTransition_) {
    report(schedule_.dueAtSettledPoint(false), deadline);
    transitionServer_.settle(deadline);
  } else if (!schedule_.nextComesUnsettled(state)) {
    transitionServer_.settle(deadline);
  }
}

void ExploredRoad::reportReleased() {
  report(schedule_.dueAtSettledPoint(true), std::chrono::steady_clock::now() + timeout_);
}

void ExploredRoad::report(const std::vector<int>& places,
                          std::chrono::steady_clock::time_point deadline) {
  for (const int place : places) {
    if (!actionServer_.reportHeld(place, deadline)) {
      journal_.failure("reports missing", "the held request " + std::to_string(place) +
                                              " was not reported within " +
                                              std::to_string(timeout_.count()) +
                                              " ms: its serverDone did not return");
      return;
    }
  }
}

}  // namespace jeq::host
