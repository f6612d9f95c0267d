// ScenarioRun: the scenario of one cycle, run between the module's start
// and stop steps on the lifecycle thread: each transition through the
// transition server, each pause (ended at once by an interrupt), holding and
// reporting through the action server, and each expectation judged against
// the journal's counts and verdicts at that point, its outcome sent to the
// event sink with its place in the scenario. Before an expectation, and at
// the scenario's end, what a nowait transition or a report left unsettled is
// settled first (announced as a step of that place, or of the place past the
// last). Once the interruption is requested, the rest of the scenario is
// skipped.
//
// Lifetime: lives for one call of run(); everything it is given outlives it.
#ifndef JEQ_HOST_WORKER_SCENARIO_RUN_H
#define JEQ_HOST_WORKER_SCENARIO_RUN_H

#include <chrono>
#include <cstddef>
#include <string>

#include "common/event_stream.h"
#include "common/scenario.h"
#include "common/timeline.h"
#include "worker/action_server.h"
#include "worker/explored_road.h"
#include "worker/interrupt.h"
#include "worker/journal.h"
#include "worker/transition_server.h"

namespace jeq::host {

class ScenarioRun {
 public:
  // `timeout` bounds the wait for each report the scenario makes. Given a
  // `road`, the transitions run as its schedule decides (--explore).
  ScenarioRun(int number, const Scenario& scenario, HostTransitionServer& transitionServer,
              EngineActionServers& actionServer, std::chrono::milliseconds timeout,
              Journal& journal, Timeline& timeline, EventSink& sink, Interruption& interruption,
              ExploredRoad* road = nullptr);

  // Runs the scenario; answers whether every expectation it reached held.
  bool run();

 private:
  void perform(const ScenarioStep& step, const Transition& transition);
  void perform(const ScenarioStep& step, const Pause& pause);
  void perform(const ScenarioStep& step, const ExpectVerdict& expect);
  void perform(const ScenarioStep& step, const ExpectCount& expect);
  void perform(const ScenarioStep& step, const Hold& hold);
  void perform(const ScenarioStep& step, const Release& release);
  void perform(const ScenarioStep& step, const Report& report);
  void perform(const ScenarioStep& step, const Settle& settle);
  // Reports held request `request` for the step; answers whether it was.
  bool reportHeld(const ScenarioStep& step, int request);
  // Settles what is unsettled, announcing it as the step at `place`.
  void settleFor(std::size_t place);
  // The step's place in the source, e.g. "default.scn:4".
  [[nodiscard]] std::string where(const ScenarioStep& step) const;
  void expectationHeld();
  void expectationFailed(const ScenarioStep& step, const std::string& what);

  const int number_;
  const Scenario& scenario_;
  HostTransitionServer& transitionServer_;
  EngineActionServers& actionServer_;
  const std::chrono::milliseconds timeout_;
  Journal& journal_;
  Timeline& timeline_;
  EventSink& sink_;
  Interruption& interruption_;
  ExploredRoad* const road_;
  // The place of the scenario step being performed.
  std::size_t place_ = 0;
  int expectationsFailed_ = 0;
  // Whether a nowait transition or a report left completions or reports to
  // come that no settle has waited for.
  bool unsettled_ = false;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_SCENARIO_RUN_H
