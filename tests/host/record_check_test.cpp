// RecordCheck: a worker's records are believed only in the order the host
// writes them, and the bound of each stretch is the supervisor's own.
#include "supervisor/record_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/cycle_outcome.h"
#include "common/scenario.h"

namespace jeq::host {
namespace {

// Feeds hand-built lists of worker records, one at a time, to RecordCheck::take and compares what
// comes back with the expected problem, bound or place. genuineCycle builds a whole believed cycle
// around the step names, and the table cases are copies of it with one record added, removed or
// cut short, so a refusal can be traced to that one change. The tests after the table keep one
// check alive while they look at bound(), place() and overrun() between records. A check carries
// its position from record to record, so each run starts with a fresh one and the order of the
// takes matters.
const char* const kSteps[] = {
#define QEL_LIFECYCLE_STEP(name) #name,
#include "qel/platform/lifecycle_steps.def"
};

// The two flags must agree with the records before them: the cases below pair this outcome with
// records that lack the unload and expect it to be refused.
const char* const kOutcomeOk = R"({"exitCode":0,"loaded":true,"unloaded":true})";

Scenario probeScenario() {
  std::istringstream in("state 3\nexpect starts 1\npause 5\nstate 1\nexpect stops 1\n");
  return parseScenario(in, "test.scn");
}

// Appends what one state command yields, in the order the check accepts. `place` is the command's
// index in the scenario and `state` its argument, so transition(r, 3, 1) begins with step "3" and
// state "1".
void transition(std::vector<Frame>& records, int place, int state) {
  records.push_back({EventKind::step, std::to_string(place)});
  records.push_back({EventKind::state, std::to_string(state)});
  records.push_back({EventKind::served, "starts JeqConfigureAction"});
  // Each call carries the state it belongs to, as in "evaluateState 3". The check compares both
  // parts: a call of another state, or one that goes back to an earlier call, is refused.
  for (const char* call :
       {"stateChanged", "evaluateState", "performAction", "completions", "reports"}) {
    records.push_back({EventKind::call, std::string(call) + " " + std::to_string(state)});
  }
  records.push_back({EventKind::transition, "state " + std::to_string(state) + ": ..."});
}

// The records of a cycle that went well, as the worker writes them;
// `edit` changes them before the outcome is added.
std::vector<Frame> genuineCycle(const char* outcome = kOutcomeOk,
                                const std::function<void(std::vector<Frame>&)>& edit = {}) {
  // Loading and the lookup of the entry point come before the first lifecycle step, and both are
  // announced as bounded places like the steps themselves.
  std::vector<Frame> r = {{EventKind::bounded, "load"},
                          {EventKind::loaded, "/lib.so"},
                          {EventKind::bounded, "GetKul2Module"}};
  // The names come from the .def file in its own order, so a change there changes these records
  // too, as well as the "4 of 14" that one case expects.
  for (const char* step : kSteps) {
    r.push_back({EventKind::bounded, step});
    // A count is accepted between a step's entry and its confirmation; the negative-state test
    // leaves these records out and is still believed.
    r.push_back({EventKind::counted, "transitions"});
    r.push_back({EventKind::confirmed, step});
    // The scenario runs after startModule is confirmed and before the next step is entered, so its
    // records belong exactly here. Moving them would make them appear during some other step.
    if (std::string(step) == "startModule") {
      r.push_back({EventKind::unbounded, "the scenario"});
      transition(r, 0, 3);
      r.push_back({EventKind::expectation, "1 held"});
      r.push_back({EventKind::step, "2"});
      transition(r, 3, 1);
      // A failed expectation is as believable as one that held: the check judges whether the
      // record fits its place, not whether the scenario succeeded.
      r.push_back({EventKind::expectation, "4 failed"});
    }
  }
  r.push_back({EventKind::unbounded, "teardown"});
  r.push_back({EventKind::bounded, "unload"});
  if (edit) {
    edit(r);
  }
  // The outcome comes last because nothing is believed after it. A case that needs a later record
  // has to append it to the returned list.
  r.push_back({EventKind::outcome, outcome});
  return r;
}

// The index of `frame` in `records`.
std::size_t find(const std::vector<Frame>& records, EventKind kind, const std::string& text) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == kind && records[i].text == text) {
      return i;
    }
  }
  // A missing record means the case itself is built wrongly, so it is reported as a failure; the 0
  // only gives the callers a valid index to go on with.
  ADD_FAILURE() << "no record " << text;
  return 0;
}

struct CheckCase {
  const char* name;
  std::vector<Frame> records;
  // Whether the supervisor asked for an interrupt.
  bool interrupted;
  // A part of the first problem, or "" when every record is believed.
  const char* problem;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. It prints the short name instead of the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class RecordCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RecordCheckTable, BelievesOnlyWhatAgreesWithTheStepsTheScenarioAndItself) {
  const CheckCase& c = GetParam();
  const Options options;
  const Scenario scenario = probeScenario();
  RecordCheck check(options, scenario);
  std::string problem;
  // Stops at the first problem, so a case states only what the first refused record reports and
  // not what might follow from it.
  for (const Frame& frame : c.records) {
    if (const MaybeError found = check.take(frame, c.interrupted)) {
      problem = found->message();
      break;
    }
  }
  // An empty expectation needs its own branch: find("") succeeds on any string, so the substring
  // test would pass even when a record was refused.
  if (*c.problem == '\0') {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

// Takes the list by value, so the caller's records stay as they were. Removing the entry of
// prepareModule, for instance, leaves its confirmation to arrive while startupExternalModule is
// still the current step.
std::vector<Frame> without(std::vector<Frame> records, EventKind kind, const std::string& text) {
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(find(records, kind, text)));
  return records;
}

// Inserts directly behind the first match, so `added` is judged in the place that match has just
// set. An extra "evaluateState 3" behind "performAction 3" therefore arrives during performAction.
std::vector<Frame> withAfter(std::vector<Frame> records, EventKind kind, const std::string& text,
                             const Frame& added) {
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(find(records, kind, text)) + 1,
                 added);
  return records;
}

// A cycle that ends with `outcome` inside startModule, as a worker whose
// lifecycle thread ended or whose memory ran out does.
std::vector<Frame> outcomeInStart(const char* outcome) {
  std::vector<Frame> records = genuineCycle();
  // The + 1 keeps the entry of startModule itself, so the outcome arrives inside that step, before
  // its confirmation. Exit code 2 is believed there, while exit code 1 is refused.
  records.resize(find(records, EventKind::bounded, "startModule") + 1);
  records.push_back({EventKind::outcome, outcome});
  return records;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordCheckTable,
    ::testing::Values(
        CheckCase{"AGenuineCycle", genuineCycle(), false, ""},
        CheckCase{"AnOutcomeOfAHugeNumber",
                  genuineCycle(R"({"exitCode":1e300,"loaded":true,"unloaded":true})"), false,
                  "an outcome of "},
        CheckCase{"AnOutcomeOfANegativeNumber",
                  genuineCycle(R"({"exitCode":-1,"loaded":true,"unloaded":true})"), false,
                  "an outcome of "},
        CheckCase{"AnOutcomeWithAStringExitCode",
                  genuineCycle(R"({"exitCode":"0","loaded":true,"unloaded":true})"), false,
                  "an outcome of "},
        CheckCase{"AnOutcomeOfAnUnloadNeverEntered",
                  without(genuineCycle(), EventKind::bounded, "unload"), false,
                  "an outcome that says the library was unloaded after teardown"},
        CheckCase{"AStepConfirmedTwice",
                  withAfter(genuineCycle(), EventKind::confirmed, "connectModule",
                            {EventKind::confirmed, "connectModule"}),
                  false, "\"connectModule\" confirmed during connectModule, after 4 of 14"},
        CheckCase{"AStepSkipped", without(genuineCycle(), EventKind::bounded, "prepareModule"),
                  false, "\"prepareModule\" confirmed during startupExternalModule"},
        CheckCase{"AnExpectationSkipped",
                  without(genuineCycle(), EventKind::expectation, "4 failed"), false,
                  "stopModule entered with the scenario at line 5 not run"},
        CheckCase{"AnExpectationSkippedOnceInterrupted",
                  without(genuineCycle(), EventKind::expectation, "4 failed"), true, ""},
        CheckCase{"AnExpectationTwice",
                  withAfter(genuineCycle(), EventKind::expectation, "1 held",
                            {EventKind::expectation, "1 held"}),
                  false, "the expectation \"1 held\" reported during the scenario"},
        CheckCase{"AnExpectationOutsideTheScenario",
                  withAfter(genuineCycle(), EventKind::confirmed, "initModule",
                            {EventKind::expectation, "1000000 held"}),
                  false, "the expectation \"1000000 held\""},
        CheckCase{"ACallOfAnotherState",
                  withAfter(genuineCycle(), EventKind::call, "evaluateState 3",
                            {EventKind::call, "performAction 4"}),
                  false, "the call \"performAction 4\" announced during evaluateState in state 3"},
        CheckCase{"ACallBackInTheTransition",
                  withAfter(genuineCycle(), EventKind::call, "performAction 3",
                            {EventKind::call, "evaluateState 3"}),
                  false, "the call \"evaluateState 3\" announced during performAction in state 3"},
        CheckCase{"AnUnboundedPlaceInAStep",
                  withAfter(genuineCycle(), EventKind::bounded, "connectModule",
                            {EventKind::unbounded, "the scenario"}),
                  false, "the place \"the scenario\" (unbounded) announced during connectModule"},
        CheckCase{"AnUnusableOutcomeInAStep",
                  outcomeInStart(R"({"exitCode":2,"loaded":true,"unloaded":false})"), false, ""},
        CheckCase{"AFailedOutcomeInAStep",
                  outcomeInStart(R"({"exitCode":1,"loaded":true,"unloaded":false})"), false,
                  "an outcome during startModule"},
        CheckCase{
            "AStateOfAnotherTransition",
            withAfter(genuineCycle(), EventKind::call, "evaluateState 3", {EventKind::state, "4"}),
            false, "the state \"4\" begun during evaluateState in state 3"},
        CheckCase{"AStateThatIsNoNumber",
                  withAfter(genuineCycle(), EventKind::step, "0", {EventKind::state, "3x"}), false,
                  "the state \"3x\""},
        CheckCase{"ACountOfAServerNotServed",
                  withAfter(genuineCycle(), EventKind::call, "performAction 3",
                            {EventKind::served, "starts JeqOtherAction"}),
                  false, "a count \"starts JeqOtherAction\" of a server the host does not serve"},
        CheckCase{"ACountTheHostDoesNotKeep",
                  withAfter(genuineCycle(), EventKind::bounded, "connectModule",
                            {EventKind::counted, "bananas"}),
                  false, "a count named \"bananas\""},
        CheckCase{"ARecordAfterTheOutcome",
                  [] {
                    std::vector<Frame> r = genuineCycle();
                    // Added here and not through `edit`, which runs before the outcome is appended
                    // and could not place a record behind it.
                    r.push_back({EventKind::out, "late"});
                    return r;
                  }(),
                  false, "a out record after the outcome"},
        CheckCase{
            "AnInterruptFromTheWorker",
            withAfter(genuineCycle(), EventKind::bounded, "load", {EventKind::interrupt, "2"}),
            false, "an interrupt record"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A state's code may be any int the scenario language takes.
TEST(RecordCheck, TakesTheCallsOfANegativeState) {
  const Options options;
  std::istringstream in("state -7\n");
  const Scenario scenario = parseScenario(in, "negative.scn");
  RecordCheck check(options, scenario);
  // Builds its own shorter list, since genuineCycle has the states 3 and 1 fixed and would not
  // match this scenario.
  std::vector<Frame> records = {{EventKind::bounded, "load"},
                                {EventKind::loaded, "/lib.so"},
                                {EventKind::bounded, "GetKul2Module"}};
  for (const char* step : kSteps) {
    records.push_back({EventKind::bounded, step});
    records.push_back({EventKind::confirmed, step});
    if (std::string(step) == "startModule") {
      records.push_back({EventKind::unbounded, "the scenario"});
      // Yields texts such as "evaluateState -7", so the sign has to survive the reading of both
      // the state and the calls.
      transition(records, 0, -7);
    }
  }
  for (const Frame& frame : records) {
    const MaybeError problem = check.take(frame, false);
    ASSERT_FALSE(problem) << problem->message();
  }
}

// Each stretch is bounded by what the supervisor knows of it, not by what
// the worker says of it.
TEST(RecordCheck, BoundsEachStretchByItsKind) {
  Options options;
  options.timeout = std::chrono::milliseconds(700);
  options.stepTimeout = std::chrono::milliseconds(4000);
  const Scenario scenario = probeScenario();
  RecordCheck check(options, scenario);
  // Takes one record, which must be believed, and gives the bound in milliseconds that holds from
  // then on.
  const auto boundAfter = [&](EventKind kind, const std::string& text) {
    const MaybeError problem = check.take({kind, text}, false);
    EXPECT_FALSE(problem) << problem->message();
    return check.bound().count();
  };
  // A bound holds before the first record too, and it is the step timeout.
  EXPECT_EQ(check.bound().count(), 4000);
  for (const Frame& frame : genuineCycle()) {
    // Leaves the loop before step "0" is taken, so the check stands at the start of the scenario
    // and the records below are fed one by one.
    if (frame.kind == EventKind::step && frame.text == "0") {
      break;
    }
    const MaybeError problem = check.take(frame, false);
    ASSERT_FALSE(problem) << problem->message();
    if (frame.kind == EventKind::bounded && frame.text == "connectModule") {
      EXPECT_EQ(check.bound().count(), 4000);
      EXPECT_EQ(check.overrun(1),
                "connectModule did not return within 4000 ms (cycle 1); the worker was stopped; "
                "raise --step-timeout if the step is merely slow");
    }
  }
  // Within the scenario the 700 ms of --timeout replace the 4000 ms of --step-timeout, and the
  // overrun message names the option that applies.
  EXPECT_EQ(boundAfter(EventKind::step, "0"), 700);
  EXPECT_EQ(boundAfter(EventKind::call, "evaluateState 3"), 700);
  EXPECT_EQ(check.overrun(2),
            "evaluateState in state 3 did not return within 700 ms (cycle 2); the worker was "
            "stopped; raise --timeout if the call is merely slow");
  // After completions the host has work of its own, so kHostSlack is added: 700 + 1000 = 1700 ms.
  // The reports call is left out here, and the expectation that follows is still believed.
  EXPECT_EQ(boundAfter(EventKind::call, "completions 3"), 700 + RecordCheck::kHostSlack.count());
  EXPECT_EQ(boundAfter(EventKind::expectation, "1 held"), 700 + RecordCheck::kHostSlack.count());
  // A pause is bounded by its own length, not by --timeout: 5 + 1000 = 1005 ms.
  EXPECT_EQ(boundAfter(EventKind::step, "2"), 5 + RecordCheck::kHostSlack.count());
}

// Takes a genuine cycle's records up to the scenario's start.
void takeUpToTheScenario(RecordCheck& check) {
  for (const Frame& frame : genuineCycle()) {
    ASSERT_FALSE(check.take(frame, false));
    if (frame.kind == EventKind::unbounded && frame.text == "the scenario") {
      return;
    }
  }
}

// The overlap commands: each announced as a step and bounded by what it
// waits for; the settle before an expectation, and the one at the
// scenario's end, are believed once each.
TEST(RecordCheck, BoundsTheOverlapCommandsAndTheSettlesBeforeExpectations) {
  Options options;
  options.timeout = std::chrono::milliseconds(700);
  std::istringstream in("hold\nstate 3 nowait\nreport 1\nexpect completions 1\nsettle\n");
  const Scenario scenario = parseScenario(in, "test.scn");
  RecordCheck check(options, scenario);
  takeUpToTheScenario(check);
  const long slack = RecordCheck::kHostSlack.count();
  // Gives the problem's text, or "" when the record is believed, so that refusals can be expected
  // as well.
  const auto take = [&](EventKind kind, const std::string& text) {
    const MaybeError problem = check.take({kind, text}, false);
    return problem ? problem->message() : std::string();
  };
  EXPECT_EQ(take(EventKind::step, "0"), "");
  // A hold waits for nothing, so only the host's slack is left as its bound.
  EXPECT_EQ(check.bound().count(), slack);
  EXPECT_EQ(take(EventKind::step, "1"), "");
  // With nowait the calls end at performAction, and the next command may begin without completions
  // or reports having been announced.
  for (const char* call : {"stateChanged 3", "evaluateState 3", "performAction 3"}) {
    EXPECT_EQ(take(EventKind::call, call), "");
  }
  EXPECT_EQ(take(EventKind::step, "2"), "");
  EXPECT_EQ(check.bound().count(), 700 + slack);
  EXPECT_EQ(check.overrun(1),
            "serverDone of the report 1 at line 3 did not return within 1700 ms (cycle 1); the "
            "worker was stopped; raise --timeout if the call is merely slow");
  // A step record with an expectation's index announces the settle before it. Its bound is twice
  // the timeout plus the slack: 2 * 700 + 1000 = 2400 ms.
  EXPECT_EQ(take(EventKind::step, "3"), "");
  EXPECT_EQ(check.bound(), 2 * options.timeout + RecordCheck::kHostSlack);
  EXPECT_EQ(check.place(), "the settle before the expectation at line 4");
  EXPECT_NE(take(EventKind::step, "3"), "") << "a second settle before one expectation";
  EXPECT_EQ(take(EventKind::expectation, "3 held"), "");
  EXPECT_EQ(take(EventKind::step, "4"), "");
  EXPECT_EQ(check.place(), "the settle at line 5");
  // The scenario has the commands 0 to 4, so 5, one past the last, stands for the settle at its
  // end.
  EXPECT_EQ(take(EventKind::step, "5"), "");
  EXPECT_EQ(check.place(), "the settle at the scenario's end");
  EXPECT_EQ(check.bound(), 2 * options.timeout + RecordCheck::kHostSlack);
  EXPECT_NE(take(EventKind::step, "5"), "") << "a second settle at the scenario's end";
}

// The teardown's reports of requests left held: entered once, bounded by
// --timeout, and the teardown goes on after them.
TEST(RecordCheck, BelievesTheReportsAfterTheClientsReleaseOnceWithinTheTeardown) {
  Options options;
  options.timeout = std::chrono::milliseconds(700);
  const Scenario scenario = probeScenario();
  const Frame reports{EventKind::unbounded, "the reports after the client's release"};
  const Frame teardown{EventKind::unbounded, "teardown"};
  std::vector<Frame> records = withAfter(genuineCycle(), EventKind::unbounded, "teardown", reports);
  // Teardown is announced again behind the reports, which gives teardown, reports, teardown,
  // unload. The second teardown is believed because the reports lie between the two.
  records = withAfter(records, EventKind::unbounded, reports.text, teardown);
  RecordCheck check(options, scenario);
  for (const Frame& frame : records) {
    const MaybeError problem = check.take(frame, false);
    ASSERT_FALSE(problem) << problem->message();
    if (frame.text == reports.text) {
      // Although the record's kind is unbounded, the check sets a bound for this place: 700 + 1000
      // = 1700 ms.
      EXPECT_EQ(check.overrun(1),
                "the reports after the client's release did not end within 1700 ms (cycle 1); "
                "the worker was stopped; raise --timeout if the call is merely slow");
    }
  }
  // The first check has already taken an outcome and would refuse anything more, so the doubled
  // reports need a check of their own.
  RecordCheck twice(options, scenario);
  std::string problem;
  for (const Frame& frame : withAfter(records, EventKind::unbounded, reports.text, reports)) {
    if (const MaybeError found = twice.take(frame, false)) {
      problem = found->message();
      break;
    }
  }
  EXPECT_NE(problem.find("announced during the reports after the client's release"),
            std::string::npos)
      << problem;
}

}  // namespace
}  // namespace jeq::host
