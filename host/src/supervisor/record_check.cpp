/*
 * Follows one cycle's worker as a state machine: take() tests each record against stage_,
 * confirmed_ and next_, and answers an Error for one that cannot come at that point. Place records
 * go to takePlace(), which changes stage_; scenario steps, calls and expectations go to their own
 * methods, which move next_, callPhase_ and the flags inTransition_ and settling_. Accepted moves
 * go through enter(), which replaces the place, the bound and the overrun message together.
 * Records have to be given in the order the worker sent them.
 */
#include "supervisor/record_check.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/counts.h"
#include "common/cycle_outcome.h"
#include "common/exit_code.h"
#include "qel/platform/module_framework.h"

namespace jeq::host {
namespace {

using qel::platform::LifecycleStep;

constexpr const char* kStepAdvice = "raise --step-timeout if the step is merely slow";
constexpr const char* kCallAdvice = "raise --timeout if the call is merely slow";
// The teardown's stretch in which the requests the scenario left held are
// reported, once, after the last lifecycle step.
constexpr const char* kReportsAfterRelease = "the reports after the client's release";
constexpr const char* kWaitAdvice =
    "the host's own wait was stuck; run the cycle with --in-process";

// The calls and waits of a transition, in the order it makes them; the
// first three once a client, the waits once.
constexpr const char* kCalls[] = {"stateChanged", "evaluateState", "performAction", "completions",
                                  "reports"};
// Index in kCalls of "completions": phases 0 to 2 are client calls, which may repeat, and phases 3
// and 4 are waits, which may not. Reordering kCalls means changing this too.
constexpr int kFirstWait = 3;

// `text` as a whole decimal number, if it is one.
std::optional<std::size_t> wholeNumber(std::string_view text) {
  // from_chars() accepts no blank or sign here and stops at the first other character, so it has
  // to stop at the text's end: "12" answers 12, while "12a", "-1", "" and a number too large for
  // std::size_t answer nothing.
  std::size_t number = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (failed != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

// Makes a record's text fit for a message: bytes outside printable ASCII become '?', and a text of
// more than 40 bytes is cut, so that 41 bytes show as 40 and "...".
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string shown;
  for (const char c : text.substr(0, kShown)) {
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

std::size_t stepIndex(LifecycleStep step) {
  const auto& order = qel::platform::lifecycleOrder();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == step) {
      return i;
    }
  }
  return order.size();
}

}  // namespace

RecordCheck::RecordCheck(const Options& options, const Scenario& scenario)
    : options_(options), scenario_(scenario), bound_(options.stepTimeout) {
  // Until the first place record the worker is in its start, bounded by the step timeout, so a
  // worker that reports nothing has a bound and a message too.
  overrun_ = "the worker did not start";
  advice_ = kStepAdvice;
}

const std::string& RecordCheck::lastStep() const { return lastStep_.empty() ? place_ : lastStep_; }

std::string RecordCheck::overrun(int cycle) const {
  return overrun_ + " within " + std::to_string(bound_.count()) + " ms (cycle " +
         std::to_string(cycle) + "); the worker was stopped; " + advice_;
}

void RecordCheck::enter(std::string place, std::chrono::milliseconds bound, std::string overrun,
                        const char* advice) {
  place_ = std::move(place);
  bound_ = bound;
  overrun_ = std::move(overrun);
  advice_ = advice;
  // Set even when the place has the same name as before, such as the same call made for a second
  // client: each entry begins a new stretch.
  moved_ = true;
}

std::string RecordCheck::nextStep() const {
  const auto& order = qel::platform::lifecycleOrder();
  return confirmed_ < order.size() ? qel::platform::stepName(order[confirmed_]) : "";
}

MaybeError RecordCheck::take(const Frame& frame, bool interrupted) {
  moved_ = false;
  if (stage_ == Stage::ended) {
    return Error(std::string("a ") + eventKindName(frame.kind) + " record after the outcome");
  }
  switch (frame.kind) {
    case EventKind::out:
    case EventKind::err:
    case EventKind::failure:
    case EventKind::transition:
    case EventKind::timeline:
      return {};
    case EventKind::counted:
      if (Counts counts; !counts.countOne(frame.text)) {
        return Error("a count named " + quoted(frame.text) + ", which the host does not keep");
      }
      return {};
    case EventKind::bounded:
    case EventKind::unbounded:
      return takePlace(frame, interrupted);
    case EventKind::loaded:
      if (stage_ != Stage::load || loaded_) {
        return Error("a load reported during " + place_);
      }
      loaded_ = true;
      return {};
    case EventKind::confirmed: {
      // Entry and confirmation alternate: inStep_ is set by the step's place record and cleared
      // here, so a second confirmation fails on inStep_ and a wrong name on nextStep(). The place
      // and bound stay those of the step until the next place is entered.
      if (!inStep_ || frame.text != nextStep()) {
        return Error(quoted(frame.text) + " confirmed during " + place_ + ", after " +
                     std::to_string(confirmed_) + " of " +
                     std::to_string(qel::platform::lifecycleOrder().size()) + " steps");
      }
      ++confirmed_;
      inStep_ = false;
      return {};
    }
    case EventKind::state:
      return takeState(frame.text);
    case EventKind::served:
      return takeServed(frame.text);
    case EventKind::step:
      return takeStep(frame.text);
    case EventKind::call:
      return takeCall(frame.text);
    case EventKind::expectation:
      return takeExpectation(frame.text);
    case EventKind::outcome: {
      // takeOutcome() reads stage_, so the stage may become ended only after it has answered; it
      // does so even for a refused outcome.
      MaybeError problem = takeOutcome(frame.text);
      stage_ = Stage::ended;
      return problem;
    }
    case EventKind::interrupt:
      return Error("an interrupt record, which only the supervisor sends");
  }
  return Error("a record of unknown kind");
}

MaybeError RecordCheck::takePlace(const Frame& frame, bool interrupted) {
  const std::string& place = frame.text;
  const bool bounded = frame.kind == EventKind::bounded;
  const auto outOfOrder = [&] {
    return Error("the place " + quoted(place) + (bounded ? "" : " (unbounded)") +
                 " announced during " + place_);
  };
  const std::chrono::milliseconds step = options_.stepTimeout;
  if (place == "load" && bounded && stage_ == Stage::start) {
    stage_ = Stage::load;
    enter(place, step, "load did not return", kStepAdvice);
    return {};
  }
  if (place == "GetKul2Module" && bounded && stage_ == Stage::load && loaded_) {
    stage_ = Stage::entry;
    enter(place, step, "GetKul2Module did not return", kStepAdvice);
    return {};
  }
  // The scenario opens once startModule is confirmed and before the next step is entered: were
  // startModule at index 2, confirmed_ would have to be 3.
  if (place == "the scenario" && !bounded && stage_ == Stage::steps && !inStep_ &&
      confirmed_ == stepIndex(LifecycleStep::startModule) + 1) {
    stage_ = Stage::scenario;
    enter(place, options_.timeout + kHostSlack, "the scenario did not go on", kWaitAdvice);
    return {};
  }
  if (place == kReportsAfterRelease && !bounded && stage_ == Stage::teardown &&
      !reportedAfterRelease_) {
    reportedAfterRelease_ = true;
    enter(place, options_.timeout + kHostSlack, std::string(kReportsAfterRelease) + " did not end",
          kCallAdvice);
    return {};
  }
  // Teardown may follow a cycle cut short as early as load, but not the scenario directly: a
  // lifecycle step has to be entered first, which brings stage_ back to steps. It may be entered
  // again after the reports that follow the release. The range test relies on the order of the
  // Stage enumerators.
  if (place == "teardown" && !bounded &&
      ((stage_ >= Stage::load && stage_ <= Stage::steps) ||
       (stage_ == Stage::teardown && place_ == kReportsAfterRelease))) {
    stage_ = Stage::teardown;
    // With a timeout of 5000 ms and a step timeout of 2000 ms the bound is 3 * 5000 + 2000 + 1000
    // = 18000 ms.
    enter(place, 3 * options_.timeout + step + kHostSlack, "the teardown did not end",
          "raise --timeout or --step-timeout if it is merely slow");
    return {};
  }
  if (place == "unload" && bounded && stage_ == Stage::teardown && loaded_) {
    stage_ = Stage::unload;
    enter(place, step, "unload did not return", kStepAdvice);
    return {};
  }
  const bool afterScenario = stage_ == Stage::scenario;
  if (bounded && !place.empty() && place == nextStep() && !inStep_ &&
      (stage_ == Stage::entry || stage_ == Stage::steps || afterScenario)) {
    // Leaving the scenario needs its steps used up, unless it was interrupted: with 4 steps and
    // next_ at 2, the record is refused and the message names the third step's line.
    if (afterScenario && next_ < scenario_.steps.size() && !interrupted) {
      return Error(place + " entered with the scenario at line " +
                   std::to_string(scenario_.steps[next_].line) + " not run");
    }
    stage_ = Stage::steps;
    inStep_ = true;
    lastStep_ = place;
    enter(place, step, place + " did not return", kStepAdvice);
    return {};
  }
  return outOfOrder();
}

MaybeError RecordCheck::takeState(const std::string& text) const {
  int state = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failed] = std::from_chars(text.data(), end, state);
  if (failed != std::errc() || stop != end || !inTransition_ || state != transitionState_) {
    return Error("the state " + quoted(text) + " begun during " + place_);
  }
  return {};
}

MaybeError RecordCheck::takeServed(const std::string& text) const {
  const std::size_t space = text.find(' ');
  const std::vector<std::string>& names = options_.actionServer.names;
  if (space == std::string::npos || !Counts().countOne(text.substr(0, space)) ||
      std::find(names.begin(), names.end(), text.substr(space + 1)) == names.end()) {
    return Error("a count " + quoted(text) + " of a server the host does not serve");
  }
  return {};
}

MaybeError RecordCheck::takeStep(const std::string& text) {
  const std::optional<std::size_t> place = wholeNumber(text);
  // Step numbers count from 0, so the number equal to the count of steps stands for the settle
  // after the last one: with 3 steps, "3" is taken once, when next_ is 3, and settling_ refuses a
  // repeat.
  if (stage_ == Stage::scenario && place && *place == next_ && next_ == scenario_.steps.size() &&
      !settling_) {
    settling_ = true;
    inTransition_ = false;
    enterSettle("the settle at the scenario's end");
    return {};
  }
  if (stage_ != Stage::scenario || !place || *place != next_ || next_ >= scenario_.steps.size()) {
    return Error("scenario step " + quoted(text) + " begun during " + place_);
  }
  const auto& action = scenario_.steps[next_].action;
  const std::string at = "line " + std::to_string(scenario_.steps[next_].line);
  if (std::holds_alternative<ExpectVerdict>(action) ||
      std::holds_alternative<ExpectCount>(action)) {
    // next_ stays on an expectation while its settle runs; takeExpectation() advances it when the
    // verdict comes. settling_ marks that interval, so the same step cannot begin twice.
    if (settling_) {
      return Error("scenario step " + quoted(text) + ", an expectation, begun twice");
    }
    settling_ = true;
    inTransition_ = false;
    enterSettle("the settle before the expectation at " + at);
    return {};
  }
  if (std::holds_alternative<Hold>(action) || std::holds_alternative<Release>(action) ||
      std::holds_alternative<Settle>(action) || std::holds_alternative<Report>(action)) {
    // No later record closes these steps, so next_ passes them at their start, and the text below
    // reads the step at next_ - 1. `action` still refers to the step just begun.
    ++next_;
    inTransition_ = false;
    const std::string what = "the " + commandText(scenario_.steps[next_ - 1]) + " at " + at;
    if (std::holds_alternative<Settle>(action)) {
      enterSettle(what);
    } else if (std::holds_alternative<Report>(action)) {
      enter(what, options_.timeout + kHostSlack, "serverDone of " + what + " did not return",
            kCallAdvice);
    } else {
      enter(what, kHostSlack, what + " did not end", kWaitAdvice);
    }
    return {};
  }
  const std::string line = "line " + std::to_string(scenario_.steps[next_].line);
  ++next_;
  if (const auto* transition = std::get_if<Transition>(&action)) {
    inTransition_ = true;
    transitionState_ = transition->state;
    // Back to the first phase; with the last transition's phase kept, this one's stateChanged
    // could be refused as a step back.
    callPhase_ = 0;
    enter("the transition to state " + std::to_string(transition->state), options_.timeout,
          "the transition to state " + std::to_string(transition->state) + " did not go on",
          kWaitAdvice);
    return {};
  }
  if (const auto* pause = std::get_if<Pause>(&action)) {
    inTransition_ = false;
    enter("the pause at " + line, pause->duration + kHostSlack,
          "the pause at " + line + " did not end", kWaitAdvice);
    return {};
  }
  return Error("scenario step " + quoted(text) + " of an unknown kind");
}

void RecordCheck::enterSettle(const std::string& what) {
  // One timeout for the completions and one for the reports: at 3000 ms the bound is 2 * 3000 +
  // 1000 = 7000 ms.
  enter(what, 2 * options_.timeout + kHostSlack, what + " did not end", kWaitAdvice);
}

MaybeError RecordCheck::takeCall(const std::string& text) {
  // The prefix ends in a space, so the wait "reports 3" is not caught here and goes on to the
  // phases below.
  if (options_.explore.schedules != 0 && text.rfind("report ", 0) == 0) {
    return takeExploredReport(text);
  }
  const std::size_t space = text.find(' ');
  const std::string name = text.substr(0, space);
  int phase = 0;
  while (phase < static_cast<int>(std::size(kCalls)) && name != kCalls[phase]) {
    ++phase;
  }
  const std::string stateText = space == std::string::npos ? "" : text.substr(space + 1);
  int state = 0;
  const char* const stateEnd = stateText.data() + stateText.size();
  const auto [end, failed] = std::from_chars(stateText.data(), stateEnd, state);
  // The phase may stay or rise but not fall, and only client calls may repeat. After "completions
  // 3", "reports 3" is taken, while "evaluateState 3" (a lower phase) and a second "completions 3"
  // are refused. A name outside kCalls leaves phase at the array's size and is refused too.
  if (stage_ != Stage::scenario || !inTransition_ || phase == static_cast<int>(std::size(kCalls)) ||
      stateText.empty() || failed != std::errc() || end != stateEnd || state != transitionState_ ||
      phase < callPhase_ || (phase >= kFirstWait && phase == callPhase_)) {
    return Error("the call " + quoted(text) + " announced during " + place_);
  }
  callPhase_ = phase;
  const std::string inState = " in state " + std::to_string(transitionState_);
  if (phase < kFirstWait) {
    enter(name + inState, options_.timeout, name + inState + " did not return", kCallAdvice);
  } else {
    enter("the wait for the " + name + inState, options_.timeout + kHostSlack,
          "the wait for the " + name + inState + " did not end", kWaitAdvice);
  }
  return {};
}

MaybeError RecordCheck::takeExploredReport(const std::string& text) {
  // Skips the 7 characters of "report ", which takeCall() has matched. Held requests are numbered
  // from 1, so 0 is refused below. callPhase_ is left alone, and the transition's calls go on from
  // where they were.
  const std::optional<std::size_t> place = wholeNumber(std::string_view(text).substr(7));
  if (stage_ != Stage::scenario || !place || *place == 0 || (!inTransition_ && !settling_)) {
    return Error("the call " + quoted(text) + " announced during " + place_);
  }
  const std::string what = "the report of held request " + std::to_string(*place);
  enter(what, options_.timeout + kHostSlack,
        "serverDone of held request " + std::to_string(*place) + " did not return", kCallAdvice);
  return {};
}

MaybeError RecordCheck::takeExpectation(const std::string& text) {
  const std::size_t space = text.find(' ');
  const std::optional<std::size_t> place =
      space == std::string::npos ? std::nullopt : wholeNumber(text.substr(0, space));
  const std::string verdict = space == std::string::npos ? "" : text.substr(space + 1);
  if (stage_ != Stage::scenario || !place || *place != next_ || next_ >= scenario_.steps.size() ||
      (verdict != "held" && verdict != "failed") ||
      std::holds_alternative<Transition>(scenario_.steps[next_].action) ||
      std::holds_alternative<Pause>(scenario_.steps[next_].action)) {
    return Error("the expectation " + quoted(text) + " reported during " + place_ +
                 (next_ < scenario_.steps.size() ? ", where the scenario is at line " +
                                                       std::to_string(scenario_.steps[next_].line)
                                                 : ", after the scenario's end"));
  }
  // The verdict closes the step: next_ moves on, settling_ is cleared for the next expectation or
  // the final settle, and the place goes back to the scenario's own until another record changes
  // it.
  ++next_;
  inTransition_ = false;
  settling_ = false;
  enter("the scenario", options_.timeout + kHostSlack, "the scenario did not go on", kWaitAdvice);
  return {};
}

MaybeError RecordCheck::takeOutcome(const std::string& text) const {
  const std::optional<StatedOutcome> stated = parseOutcome(text);
  if (!stated) {
    return Error("an outcome of " + quoted(text) + ", which the host never writes");
  }
  const std::size_t steps = qel::platform::lifecycleOrder().size();
  // The worst verdict with the library left loaded may end a cycle anywhere
  // (the module ended the lifecycle thread, or ran out of memory): believing
  // it hides nothing.
  const bool worstAndLoaded = stated->exitCode == code(ExitCode::unusable) && !stated->unloaded;
  if (!worstAndLoaded && stage_ != Stage::teardown && stage_ != Stage::unload) {
    return Error("an outcome during " + place_);
  }
  // This holds for the worst verdict too: the loaded flag has to agree with the loaded record, and
  // a claim to have unloaded needs the unload place entered.
  if (stated->loaded != loaded_ || (stated->unloaded && stage_ != Stage::unload)) {
    return Error(std::string("an outcome that says the library was ") +
                 (stated->unloaded ? "unloaded"
                  : stated->loaded ? "loaded"
                                   : "not loaded") +
                 " after " + place_);
  }
  // A verdict other than unusable claims a lifecycle that ran through, so with 5 of 6 steps
  // confirmed it is refused; exit code 0 also needs the library unloaded.
  if (stated->exitCode != code(ExitCode::unusable) && confirmed_ != steps) {
    return Error("an outcome of exit code " + std::to_string(stated->exitCode) + " after " +
                 std::to_string(confirmed_) + " of " + std::to_string(steps) + " steps confirmed");
  }
  if (stated->exitCode == code(ExitCode::ok) && !stated->unloaded) {
    return Error("an outcome of exit code 0 with the library left loaded");
  }
  return {};
}

}  // namespace jeq::host
