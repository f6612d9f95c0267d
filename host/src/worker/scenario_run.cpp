/*
 * Plays a scenario's steps in order: run() keeps the index of the current step in place_ and
 * std::visit picks the perform overload for its kind. The steps share unsettled_, which
 * transitions and reports set while work is outstanding and which a settle clears; an expectation
 * met while it is set is preceded by a settle. Failed expectations are counted and play goes on,
 * so one run can name several. Failed reports go to the journal and leave that count alone.
 */
#include "worker/scenario_run.h"

#include <algorithm>
#include <variant>

#include "common/text.h"
#include "common/verdict.h"
#include "qel/platform/schedule.h"

namespace jeq::host {
ScenarioRun::ScenarioRun(int number, const Scenario& scenario,
                         HostTransitionServer& transitionServer, EngineActionServers& actionServer,
                         std::chrono::milliseconds timeout, Journal& journal, Timeline& timeline,
                         EventSink& sink, Interruption& interruption, ExploredRoad* road)
    : number_(number),
      scenario_(scenario),
      transitionServer_(transitionServer),
      actionServer_(actionServer),
      timeout_(timeout),
      journal_(journal),
      timeline_(timeline),
      sink_(sink),
      interruption_(interruption),
      road_(road) {}

bool ScenarioRun::run() {
  for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
    // An interrupted run still answers by the expectations judged so far; those skipped count
    // neither as held nor as failed.
    if (interruption_.requested()) {
      journal_.print("cycle " + std::to_string(number_) +
                     ": interrupted; skipping the rest of the scenario, from " +
                     printable(scenario_.source, std::string::npos) + ":" +
                     std::to_string(scenario_.steps[i].line));
      return expectationsFailed_ == 0;
    }
    const ScenarioStep& step = scenario_.steps[i];
    place_ = i;
    const bool expectation = std::holds_alternative<ExpectVerdict>(step.action) ||
                             std::holds_alternative<ExpectCount>(step.action);
    // With a nowait transition at place 0 and an expectation at place 1, settleFor(1) sends step
    // "1" and waits, and the expectation then sends "1 held" or "1 failed".
    if (expectation && unsettled_) {
      settleFor(i);
    }
    std::visit([this, &step](const auto& action) { perform(step, action); }, step.action);
  }
  // The place here is one past the last index, so a scenario of three steps announces this settle
  // as step "3".
  if (unsettled_ && !interruption_.requested()) {
    settleFor(scenario_.steps.size());
  }
  return expectationsFailed_ == 0;
}

// The event and the road's settled point come before the wait, so both are known while it is still
// going on. The flag is cleared after settle() returned; if that throws, the work still counts as
// unsettled.
void ScenarioRun::settleFor(std::size_t place) {
  sink_.send(EventKind::step, std::to_string(place));
  if (road_ != nullptr) {
    road_->settledPoint();
  }
  transitionServer_.settle();
  unsettled_ = false;
}

std::string ScenarioRun::where(const ScenarioStep& step) const {
  return printable(scenario_.source, std::string::npos) + ":" + std::to_string(step.line);
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Transition& transition) {
  sink_.send(EventKind::step, std::to_string(place_));
  // With a road the step is handed over together with its settle flag. Even a settling transition
  // then leaves unsettled_ set, so the next expectation or the scenario's end settles.
  if (road_ != nullptr) {
    road_->transition(place_, transition.state, transition.settle);
    unsettled_ = true;
    return;
  }
  // A settling transition also waits for what earlier nowait transitions left pending, which is
  // why the flag can be cleared for all of them.
  if (transition.settle) {
    transitionServer_.runTransition(transition.state);
    unsettled_ = false;
  } else {
    transitionServer_.deliverTransition(transition.state);
    unsettled_ = true;
  }
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Hold& /*hold*/) {
  sink_.send(EventKind::step, std::to_string(place_));
  actionServer_.setHolding(true);
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Release& /*release*/) {
  sink_.send(EventKind::step, std::to_string(place_));
  actionServer_.setHolding(false);
}

// Request 0 stands for all held requests. The flag is set before reporting, so a settle follows
// even when a report fails or times out. Reporting all while none is held does nothing, whereas
// naming a request that is not held is a failure.
void ScenarioRun::perform(const ScenarioStep& step, const Report& report) {
  sink_.send(EventKind::step, std::to_string(place_));
  unsettled_ = true;
  if (report.request != 0) {
    reportHeld(step, report.request);
    return;
  }
  for (const int request : actionServer_.heldPlaces()) {
    // The first failure ends the step: if 2, 3 and 5 are held and 3 times out, 5 is not reported.
    if (!reportHeld(step, request)) {
      return;
    }
  }
}

bool ScenarioRun::reportHeld(const ScenarioStep& step, int request) {
  const TimelineSpan span(timeline_, "report " + std::to_string(request), {{"cycle", number_}});
  switch (actionServer_.reportHeld(request, timeout_)) {
    case EngineActionServers::HeldReport::reported:
      return true;
    case EngineActionServers::HeldReport::notHeld: {
      journal_.failure("report of a request not held",
                       where(step) + ": " + commandText(step) + ": request " +
                           std::to_string(request) + " is not held (" +
                           std::to_string(actionServer_.requestsMade()) +
                           " made so far; held: " + actionServer_.heldText() +
                           "); report a request made after 'hold' and not yet reported");
      return false;
    }
    case EngineActionServers::HeldReport::timedOut:
      journal_.failure("report did not return",
                       where(step) + ": " + commandText(step) + ": serverDone of request " +
                           std::to_string(request) + " did not return within " +
                           std::to_string(timeout_.count()) +
                           " ms; the module's callback blocks (raise --timeout if it is merely "
                           "slow)");
      return false;
  }
  // Each enumerator returns above; this answers for a value outside them.
  return false;
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Settle& /*settle*/) {
  settleFor(place_);
}

void ScenarioRun::perform(const ScenarioStep& /*step*/, const Pause& pause) {
  sink_.send(EventKind::step, std::to_string(place_));
  const TimelineSpan span(timeline_, "pause", {{"ms", pause.duration.count()}, {"cycle", number_}});
  // On a participant of the token scheduler the pause lets the others run.
  const qel::platform::BlockedRegion pausing("pause");
  interruption_.sleepFor(pause.duration);
}

void ScenarioRun::perform(const ScenarioStep& step, const ExpectVerdict& expect) {
  const char* wanted = verdictWord(expect.work);
  const std::vector<bool> verdicts = journal_.latestVerdicts();
  // std::all_of is true for an empty range, so without the empty check a run with no client would
  // satisfy either verdict.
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
  // The step carries a pointer to a member of Counts, so this one overload serves whichever
  // counter the scenario names; countName turns the same pointer into words.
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

// The event carries the step's index and the journal its source line, so the two numbers usually
// differ for the same step.
void ScenarioRun::expectationFailed(const ScenarioStep& step, const std::string& what) {
  ++expectationsFailed_;
  sink_.send(EventKind::expectation, std::to_string(place_) + " failed");
  journal_.failure("expectation failed", where(step) + ": expectation failed: expected " + what);
}

}  // namespace jeq::host
