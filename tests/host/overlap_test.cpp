// jeq-host end to end with scripted overlap: the scenarios of
// host/scenarios/ that hold, reorder and delay reports pass against the real
// module and the correct twin of the planted-race modules
// (modules/planted_races.def), every planted module passes a settled
// rehearsal, and each fails, with its diagnosis, under the schedule it is
// planted for.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host_run.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

// The build defines JEQ_HOST_PLANTED_DIR as a string literal, so it joins the literal beside it at
// compile time. The argument is the bare module name: "none" becomes "libjeq_planted_none.so" in
// that folder.
std::string planted(const std::string& name) {
  return std::string(JEQ_HOST_PLANTED_DIR "/libjeq_planted_") + name + ".so";
}

// Takes the bare scenario name, such as "reset_1_then_7", and adds folder and extension. A path
// that is already whole, like the one writeScenario returns in the last test, must go to the host
// without passing through here.
std::string scenarioFile(const std::string& name) {
  return std::string(JEQ_HOST_SCENARIOS_DIR "/") + name + ".scn";
}

// The shipped scenarios that make calls and reports overlap.
const char* const kOverlapScenarios[] = {
    "two_starts_in_order",
    "two_starts_reversed",
    "reset_1_then_7",
    "second_report_while_configured",
    "reset_before_start_reported",
    "report_after_release",
    "reset_with_stop_after_release",
};

struct Passing {
  std::string scenario;
  // Empty: the real module.
  std::string module;
};

// GoogleTest finds this overload through the namespace of Passing and uses it to print the
// parameter in failure messages. Without it the struct would be shown as raw bytes.
void PrintTo(const Passing& p, std::ostream* os) {
  *os << p.scenario << " against " << (p.module.empty() ? "the module" : p.module);
}

class OverlapScenarioPasses : public ::testing::TestWithParam<Passing> {};

TEST_P(OverlapScenarioPasses, WithEveryExpectationHeld) {
  std::vector<std::string> args{"--scenario", scenarioFile(GetParam().scenario)};
  // With no module named, the option is left out altogether, and the host falls back to the module
  // it loads by default.
  if (!GetParam().module.empty()) {
    args.insert(args.end(), {"--module", planted(GetParam().module)});
  }
  const HostRun run = runHost(args);
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::string summary = onlyLine(run.out, "summary: ");
  EXPECT_TRUE(contains(summary, "0 failures")) << summary;
  // A scenario that checked nothing would also end with no failures and exit 0, so a run that held
  // 0 of 0 expectations must not count as a pass.
  EXPECT_FALSE(contains(summary, " 0 of 0 expectations")) << summary;
  EXPECT_TRUE(contains(summary, "library unloaded; exit 0")) << summary;
  // The comparison is exact: even a single warning on standard error fails a run that otherwise
  // exited 0.
  EXPECT_EQ(run.err, "");
}

// Pairs each scenario with both modules, so the seven names give fourteen runs. A scenario added
// to kOverlapScenarios therefore has to hold for the real module and for the twin.
std::vector<Passing> passingRuns() {
  std::vector<Passing> runs;
  for (const char* scenario : kOverlapScenarios) {
    runs.push_back({scenario, ""});
    runs.push_back({scenario, "none"});
  }
  return runs;
}

// Test names must be unique within the suite, and each scenario occurs twice. The suffix separates
// the two runs: "two_starts_in_order" and "two_starts_in_order_twin".
INSTANTIATE_TEST_SUITE_P(Scenarios, OverlapScenarioPasses, ::testing::ValuesIn(passingRuns()),
                         [](const ::testing::TestParamInfo<Passing>& info) {
                           return info.param.scenario + (info.param.module.empty() ? "" : "_twin");
                         });

// Every planted module passes the default, settled rehearsal in every mode
// that settles: its race needs a schedule the rehearsal never makes.
class PlantedRaceRehearsed : public ::testing::TestWithParam<const char*> {};

TEST_P(PlantedRaceRehearsed, PassesTheSettledDefaultScenario) {
  const HostRun run = runHost({"--module", planted(GetParam())});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(run.err, "");
}

// Each string serves both as module name and as test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modules, PlantedRaceRehearsed,
                         ::testing::Values("none", "one_completion_slot",
                                           "plain_mutex_around_start", "reset_completes_start",
                                           "callback_after_release", "plain_configured_flag"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

struct Caught {
  const char* name;
  const char* module;
  // Empty: the default scenario.
  const char* scenario;
  std::vector<std::string> options;
  // In the table below, 1 goes with completions that ran early, twice or never, and 2 with a
  // module that hung or crashed.
  int exitCode;
  // Lines the standard error must hold, each in part.
  std::vector<std::string> diagnosis;
};

void PrintTo(const Caught& c, std::ostream* os) { *os << c.name; }

class PlantedRaceCaught : public ::testing::TestWithParam<Caught> {};

TEST_P(PlantedRaceCaught, UnderTheScheduleItIsPlantedFor) {
  const Caught& c = GetParam();
  std::vector<std::string> args{"--module", planted(c.module)};
  // The default scenario is marked by an empty string, not by null: the first character is read
  // without a null check.
  if (*c.scenario != '\0') {
    args.insert(args.end(), {"--scenario", scenarioFile(c.scenario)});
  }
  args.insert(args.end(), c.options.begin(), c.options.end());
  const HostRun run = runHost(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  // The exit code written in the summary must agree with the one the process returned, which also
  // requires a summary after a crash or a stopped worker.
  EXPECT_EQ(summaryExit(run.out), c.exitCode) << run.out;
  // Each part is looked for on its own, so neither the order of the lines nor further output
  // matters. One run names every part that is missing.
  for (const std::string& part : c.diagnosis) {
    EXPECT_TRUE(contains(run.err, part)) << "no \"" << part << "\" in:\n" << run.err;
  }
}

// The first two rows differ by report order. In order, the report of start #1 runs the completion
// of #2 too early, and the report of #2 runs it again. Reversed, the first run of #2 follows its
// own report, so only the second run and the lost completion of #1 are diagnosed.
INSTANTIATE_TEST_SUITE_P(
    Schedules, PlantedRaceCaught,
    ::testing::Values(
        Caught{"SecondRequestOverwritesTheSlotReportedInOrder",
               "one_completion_slot",
               "two_starts_in_order",
               {},
               1,
               {"the completion of start #2 (client 1 in state 3) ran before the action server "
                "reported start #2",
                "the completion of start #2 (client 1 in state 3) ran twice",
                "the completion of start #1 (client 1 in state 3) never ran, although the action "
                "server reported start #1 while the client was registered"}},
        Caught{"SecondRequestOverwritesTheSlotReportedInReverse",
               "one_completion_slot",
               "two_starts_reversed",
               {},
               1,
               {"the completion of start #2 (client 1 in state 3) ran twice",
                "the completion of start #1 (client 1 in state 3) never ran, although the action "
                "server reported start #1 while the client was registered"}},
        Caught{"MutexTakenAgainByAReportInsideStart",
               "plain_mutex_around_start",
               "",
               {"--report-inline"},
               2,
               {"performAction in state 3 did not return within 3000 ms (cycle 1); the worker "
                "was stopped"}},
        Caught{"ResetCompletesAStartNotYetReported",
               "reset_completes_start",
               "reset_before_start_reported",
               {},
               1,
               {"the completion of start #1 (client 1 in state 3) ran before the action server "
                "reported start #1"}},
        Caught{"ConfigureDoneReachesTheReleasedClient",
               "callback_after_release",
               "report_after_release",
               {},
               2,
               {"planted race: a callback reached the client after its release",
                "the module crashed with SIGABRT during the reports after the client's release "
                "(cycle 1)"}},
        Caught{"ResetDoneReachesTheReleasedClient",
               "callback_after_release",
               "reset_with_stop_after_release",
               {},
               2,
               {"planted race: a callback reached the client after its release",
                "the module crashed with SIGABRT during the reports after the client's release "
                "(cycle 1)"}}),
    [](const ::testing::TestParamInfo<Caught>& info) { return info.param.name; });

TEST(HostOverlap, AReportOfARequestNotHeldIsOneLineAndExitsOne) {
  const std::string scenario = writeScenario(
      "hold\nstate 3 nowait\nreport 1\nreport 1\nreport 2\nexpect completions 1\n", "not_held.scn");
  const HostRun run = runHost({"--scenario", scenario});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  // Comparing whole vectors fixes the number, order and full text of the errors, including the
  // scenario path and line number that open each one.
  EXPECT_EQ(errorLinesOfTheHost(run.err),
            (std::vector<std::string>{
                "jeq-host: " + scenario +
                    ":4: report 1: request 1 is not held (1 made so far; held: none); report a "
                    "request made after 'hold' and not yet reported",
                "jeq-host: " + scenario +
                    ":5: report 2: request 2 is not held (1 made so far; held: none); report a "
                    "request made after 'hold' and not yet reported"}));
  EXPECT_TRUE(contains(onlyLine(run.out, "summary: "), "1 of 1 expectations held")) << run.out;
}

}  // namespace
