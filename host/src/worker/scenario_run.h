// ScenarioRun: the scenario of one cycle, run between the module's start
// and stop steps on the lifecycle thread: each transition through the
// transition server, each pause (ended at once by an interrupt), and each
// expectation judged against the journal's counts and verdicts at that
// point, its outcome sent to the event sink with its place in the scenario.
// Once the interruption is requested, the rest of the scenario is skipped.
//
// Lifetime: lives for one call of run(); everything it is given outlives it.
#ifndef JEQ_HOST_WORKER_SCENARIO_RUN_H
#define JEQ_HOST_WORKER_SCENARIO_RUN_H

#include <cstddef>
#include <string>

#include "common/event_stream.h"
#include "common/scenario.h"
#include "common/timeline.h"
#include "worker/explored_road.h"
#include "worker/interrupt.h"
#include "worker/journal.h"
#include "worker/transition_server.h"

namespace jeq::host {

class ScenarioRun {
 public:
  // Given a `road`, the transitions run as its schedule decides (--explore).
  ScenarioRun(int number, const Scenario& scenario, HostTransitionServer& transitionServer,
              Journal& journal, Timeline& timeline, EventSink& sink, Interruption& interruption,
              ExploredRoad* road = nullptr);

  // Runs the scenario; answers whether every expectation it reached held.
  bool run();

 private:
  void perform(const ScenarioStep& step, const Transition& transition);
  void perform(const ScenarioStep& step, const Pause& pause);
  void perform(const ScenarioStep& step, const ExpectVerdict& expect);
  void perform(const ScenarioStep& step, const ExpectCount& expect);
  void expectationHeld();
  void expectationFailed(const ScenarioStep& step, const std::string& what);

  const int number_;
  const Scenario& scenario_;
  HostTransitionServer& transitionServer_;
  Journal& journal_;
  Timeline& timeline_;
  EventSink& sink_;
  Interruption& interruption_;
  ExploredRoad* const road_;
  // The place of the scenario step being performed.
  std::size_t place_ = 0;
  int expectationsFailed_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_SCENARIO_RUN_H
