#include "worker/scenario_run.h"

#include <algorithm>
#include <variant>

#include "common/text.h"
#include "common/verdict.h"

namespace jeq::host {
ScenarioRun::ScenarioRun(int number, const Scenario& scenario,
                         HostTransitionServer& transitionServer, Journal& journal,
                         Timeline& timeline, EventSink& sink, Interruption& interruption,
                         ExploredRoad* road)
    : number_(number),
      scenario_(scenario),
      transitionServer_(transitionServer),
      journal_(journal),
      timeline_(timeline),
      sink_(sink),
      interruption_(interruption),
      road_(road) {}

bool ScenarioRun::run() {
  for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
    if (interruption_.requested()) {
      journal_.print("cycle " + std::to_string(number_) +
                     ": interrupted; skipping the rest of the scenario, from " +
                     printable(scenario_.source, std::string::npos) + ":" +
                     std::to_string(scenario_.steps[i].line));
      return expectationsFailed_ == 0;
    }
    const ScenarioStep& step = scenario_.steps[i];
    place_ = i;
    std::visit([this, &step](const auto& action) { perform(step, action); }, step.action);
  }
  return expectationsFailed_ == 0;
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Transition& transition) {
  sink_.send(EventKind::step, std::to_string(place_));
  if (road_ != nullptr) {
    road_->transition(place_, transition.state);
    return;
  }
  transitionServer_.runTransition(transition.state);
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Pause& pause) {
  sink_.send(EventKind::step, std::to_string(place_));
  const TimelineSpan span(timeline_, "pause", {{"ms", pause.duration.count()}, {"cycle", number_}});
  interruption_.sleepFor(pause.duration);
}

void ScenarioRun::perform(const ScenarioStep& step, const ExpectVerdict& expect) {
  const char* wanted = verdictWord(expect.work);
  const std::vector<bool> verdicts = journal_.latestVerdicts();
  if (!verdicts.empty() &&
      std::all_of(verdicts.begin(), verdicts.end(), [&](bool v) { return v == expect.work; })) {
    expectationHeld();
    return;
  }
  std::vector<std::string> got;
  got.reserve(verdicts.size());
  for (const bool v : verdicts) {
    got.emplace_back(verdictWord(v));
  }
  expectationFailed(step, std::string("verdict ") + wanted + ", got " +
                              (got.empty() ? "no verdict (no client)" : joined(got, ", ")));
}

void ScenarioRun::perform(const ScenarioStep& step, const ExpectCount& expect) {
  const Counts counts = journal_.counts();
  const int actual = counts.*expect.counter;
  if (actual == expect.expected) {
    expectationHeld();
    return;
  }
  expectationFailed(step, std::to_string(expect.expected) + " " + countName(expect.counter) +
                              ", got " + std::to_string(actual));
}

void ScenarioRun::expectationHeld() {
  sink_.send(EventKind::expectation, std::to_string(place_) + " held");
}

void ScenarioRun::expectationFailed(const ScenarioStep& step, const std::string& what) {
  ++expectationsFailed_;
  sink_.send(EventKind::expectation, std::to_string(place_) + " failed");
  journal_.failure("expectation failed", printable(scenario_.source, std::string::npos) + ":" +
                                             std::to_string(step.line) +
                                             ": expectation failed: expected " + what);
}

}  // namespace jeq::host
