// jeq-host end to end: the built program is run as a child process against
// the real module library (through the cross-compiling emulator, when there
// is one), and its exit status, output and files are checked. Every test
// process writes its files into a scratch folder of its own.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_emulator.h"
#include "host_run.h"
#include "scratch_dir.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

// The lines of the built-in scenario: configured at 3, kept through other
// states, reset at 1, configured again at 3, reset at 7.
const char* const kDefaultLines =
    "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
    "start #1 reported [reporting]; completion [active-object]\n"
    "state 4: verdict NOTHING_TO_DO [transition-server]\n"
    "state 5: verdict NOTHING_TO_DO [transition-server]\n"
    "state 1: stop #1 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
    "stop #1 reported [reporting]\n"
    "state 2: verdict NOTHING_TO_DO [transition-server]\n"
    "state 3: verdict SOMETHING_TO_DO [transition-server]; start #2 [transition-server]; "
    "start #2 reported [reporting]; completion [active-object]\n"
    "state 6: verdict NOTHING_TO_DO [transition-server]\n"
    "state 7: stop #2 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
    "stop #2 reported [reporting]\n";

// Ten steps in the order they must run; with the four of kAllStepsAfterScenario they make the 14
// that the summaries count. The partial counts expected further down follow from the positions
// here: connectModule is fourth, so a run that stops there has 3 of 14 confirmed, and startModule
// is tenth, so a failure there leaves 9.
const char* kAllStepsBeforeScenario =
    "lifecycle [lifecycle]: initModule, infraRegisterModule, registerModule, connectModule, "
    "recoverInternalModule, recoverSynchronizeModule, recoverCleanupModule, "
    "startupExternalModule, prepareModule, startModule confirmed";
// The fault and interrupt tests compare the last "lifecycle " line with this text. It shows that
// the module went through its whole orderly stop, although a transition failed or a signal cut the
// scenario short.
const char* kAllStepsAfterScenario =
    "lifecycle [lifecycle]: stopModule, infraStopModule, disconnectModule, terminateModule "
    "confirmed";

// The figures of the summary follow from kDefaultLines: 8 state lines, a start at each of the two
// visits to 3, a stop at 1 and at 7, a report for each of those four requests and a completion for
// each start. A change to the built-in scenario has to be carried through all of them.
TEST(HostRun, DefaultScenarioShowsTheWholeCycleAndUnloads) {
  const HostRun run = runHost({});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "), kDefaultLines);
  // Comparing the whole vector also fixes the number of lifecycle lines at two. A step that went
  // unconfirmed or ran out of order would change the text and fail here.
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle "),
            (std::vector<std::string>{kAllStepsBeforeScenario, kAllStepsAfterScenario}));
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
  EXPECT_EQ(onlyLine(run.out, "summary: "),
            "summary: 1 cycle; 8 transitions, 2 starts, 2 stops, 4 reports, 2 completions, 0 "
            "failures; 14 of 14 steps confirmed; 0 of 0 expectations held; library unloaded; "
            "exit 0");
  // An empty stderr is part of the contract of a successful run, so a new notice printed there
  // fails this test even when the run itself is right.
  EXPECT_EQ(run.err, "");
}

// The built-in scenario and default.scn are two copies of one sequence. Holding both to
// kDefaultLines makes an edit to just one of them show up.
TEST(HostRun, DefaultScenarioFileGivesTheSameLines) {
  const HostRun run = runHost({"--scenario", JEQ_HOST_SCENARIOS_DIR "/default.scn"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "), kDefaultLines);
}

// The file is the one ExampleExpectationsAllHold passes with --scenario, and the same 18 held
// expectations are asked for. That shows the lone argument was read as a scenario and not replaced
// by the built-in one, which has no expectations.
TEST(HostRun, ALonePositionalArgumentIsTheScenarioFile) {
  const HostRun run = runHost({JEQ_HOST_SCENARIOS_DIR "/configure_reset.scn"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(contains(run.out, "18 of 18 expectations held")) << run.out;
}

// Compared with the default run, the thread in brackets after "reported" changes from reporting to
// transition-server, because the report is made inside the request. The completion must still be
// shown on active-object, so it may not simply run where the report was made.
TEST(HostRun, ReportInlineReportsOnTheCallersThreadAndCompletesOnTheActiveObject) {
  const HostRun run = runHost({"--report-inline"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::vector<std::string> states = linesStartingWith(run.out, "state ");
  // The size is asserted before the lines are indexed, since states[3] on a shorter vector would
  // be undefined behaviour instead of a readable failure. Index 3 is state 1, the fourth
  // transition, where the first stop happens.
  ASSERT_EQ(states.size(), 8U) << run.out;
  EXPECT_EQ(states[0],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "start #1 reported [transition-server]; completion [active-object]");
  EXPECT_EQ(states[3],
            "state 1: stop #1 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
            "stop #1 reported [transition-server]");
}

// The totals are three times the figures of one cycle (3 x 8 = 24 transitions, 3 x 4 = 12
// reports), while the part about the last cycle repeats the figures of a single run. Starts are
// numbered #1 and #2 again in each cycle, which the repeated kDefaultLines demands.
TEST(HostRun, CyclesRepeatWithTheSameResultsAndTheSummaryGivesTotalsAndTheLastCycle) {
  const HostRun run = runHost({"--cycles", "3"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  // The first operand is made a std::string because two const char pointers cannot be added; the
  // rest of the chain then appends to it.
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "),
            std::string(kDefaultLines) + kDefaultLines + kDefaultLines);
  // Each cycle must load and unload exactly once. A library kept loaded from one cycle to the next
  // would leave out lines here even if the state lines came out the same.
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(linesStartingWith(run.out, std::string("cycle ") + n + ": loaded ").size(), 1U);
    EXPECT_EQ(linesStartingWith(run.out, std::string("cycle ") + n + ": unloaded ").size(), 1U);
  }
  EXPECT_EQ(onlyLine(run.out, "summary: "),
            "summary: 3 cycles; 24 transitions, 6 starts, 6 stops, 12 reports, 6 completions, 0 "
            "failures in all; 8 transitions, 2 starts, 2 stops, 4 reports, 2 completions, 0 "
            "failures in the last cycle; 14 of 14 steps confirmed in the last cycle; 0 of 0 "
            "expectations held; library unloaded; exit 0");
  EXPECT_EQ(run.err, "") << "a progress line was shown though stderr is no terminal";
}

// One trace line per transition is expected, 8 in all and in scenario order: index 0 is the first
// state 3, which has work to do, and index 1 is state 4, which has none because the configuration
// is kept.
TEST(HostRun, TraceLevelTwoShowsTheModulesVerdictLines) {
  const HostRun run = runHost({"--trace-level", "2"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::vector<std::string> traces = linesStartingWith(run.out, "trace [transition-server] ");
  ASSERT_EQ(traces.size(), 8U) << run.out;
  EXPECT_TRUE(contains(traces[0],
                       "AConfigureActionClient::evaluateState: AConfigureActionClient has "
                       "SOMETHING_TO_DO."))
      << traces[0];
  EXPECT_TRUE(contains(traces[1], "AConfigureActionClient has NOTHING_TO_DO."));
}

TEST(HostRun, VersionNamesTheProgram) {
  const HostRun run = runHost({"--version"});
  EXPECT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(run.out, "jeq-host " JEQ_HOST_VERSION "\n");
}

// The whole output is compared with its own summary line plus a newline, so one extra line on
// stdout fails. The two lines on stderr are the two expectations of this scenario that do not
// hold, which --quiet must not swallow.
TEST(HostRun, QuietPrintsOnlyErrorsAndTheSummary) {
  const HostRun run =
      runHost({"--quiet", "--scenario", JEQ_HOST_TEST_DATA_DIR "/failing_expectation.scn"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.out, onlyLine(run.out, "summary: ") + "\n");
  EXPECT_EQ(linesStartingWith(run.err, "jeq-host: ").size(), 2U) << run.err;
}

// The path comes from the build and may hold parts such as "..". lexically_normal removes them by
// text alone, without looking at the disk, and the help text is expected to show the path in that
// form.
TEST(HostRun, HelpShowsTheDefaultModuleInUse) {
  const HostRun run = runHost({"--help"});
  EXPECT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(contains(
      run.out, "Default module library (--module):\n  " +
                   std::filesystem::path(JEQ_HOST_MODULE_LIBRARY).lexically_normal().string() +
                   "\n"))
      << run.out;
}

// Lays out a small install tree, with the module at the same relative path from the program as a
// real install has. The run is given no --module, so the host has to find the module from its own
// location.
TEST(HostRun, InstalledProgramFindsTheInstalledModule) {
  const std::filesystem::path bin = scratch().file("prefix/bin");
  const std::filesystem::path module = bin / JEQ_HOST_MODULE_INSTALL_RELATIVE_PATH;
  // The bin folder is made first because the module's path is written relative to it. If that path
  // climbs out of bin with "..", the system can resolve it only once bin exists.
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(module.parent_path());
  std::filesystem::copy_file(JEQ_HOST_EXE, bin / "jeq-host");
  std::filesystem::copy_file(JEQ_HOST_MODULE_LIBRARY, module);
  Launch launch;
  launch.program = (bin / "jeq-host").string();
  // The built program finds the stand-in's libraries relative to itself, as
  // built; the copy is shown them, as an install would place them beside it.
  launch.environment = {std::string("LD_LIBRARY_PATH=") + JEQ_HOST_PLATFORM_LIBRARY_DIR};
  // The macro expands to the emulator's words, or to nothing on a native build, so building a
  // vector from it gives a simple test for emptiness. Here launch.program names the copied file
  // itself, which cannot be run directly when it is built for another CPU.
  if (!std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty()) {
    GTEST_SKIP() << "runs the copied program directly, without the emulator";
  }
  const HostRun run = runHost({}, launch);
  ASSERT_EQ(run.exitCode, 0) << all(run);
  // The path must be the copy under the scratch prefix. If the host fell back to the library in
  // the build tree the run would still succeed, and only this comparison would tell the two apart.
  EXPECT_EQ(onlyLine(run.out, "cycle 1: loaded "), "cycle 1: loaded " +
                                                       module.lexically_normal().string() +
                                                       ", module \"JEQ_TA_CONFIGURE Module\"");
}

TEST(HostScenario, ExampleExpectationsAllHold) {
  const HostRun run = runHost({"--scenario", JEQ_HOST_SCENARIOS_DIR "/configure_reset.scn"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(contains(run.out, "18 of 18 expectations held")) << run.out;
}

TEST(HostScenario, FailedExpectationNamesItsLineAndExitsOne) {
  const std::string path = JEQ_HOST_TEST_DATA_DIR "/failing_expectation.scn";
  const HostRun run = runHost({"--scenario", path});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.err, "jeq-host: " + path +
                         ":5: expectation failed: expected 2 starts, got 1\n"
                         "jeq-host: " +
                         path +
                         ":6: expectation failed: expected verdict SOMETHING_TO_DO, got "
                         "NOTHING_TO_DO\n");
  EXPECT_TRUE(contains(run.out, "1 of 3 expectations held")) << run.out;
  // A failed expectation is a result of the run and not a reason to abandon it, so the library
  // must still be unloaded.
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

// The scenario makes one start per cycle and has one expectation that holds and two that fail.
// Over two cycles this gives 2 starts in total but 1 in the last cycle, 2 expectations held and 4
// failed.
TEST(HostScenario, SummaryJsonGivesTheFiguresAndEachExpectationsOutcome) {
  const std::string path = JEQ_HOST_TEST_DATA_DIR "/failing_expectation.scn";
  const std::string summary = scratch().file("summary.json");
  const HostRun run = runHost({"--scenario", path, "--cycles", "2", "--summary-json", summary});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  // With the last argument false the parser does not throw on malformed text but answers a
  // discarded value. The test can then fail with the file's contents in its message. The other
  // tests that parse this way rely on the same behaviour.
  const nlohmann::json s = nlohmann::json::parse(readFile(summary), nullptr, false);
  ASSERT_FALSE(s.is_discarded()) << readFile(summary);
  EXPECT_EQ(s.at("exitCode"), 1);
  EXPECT_EQ(s.at("cycles"), 2);
  EXPECT_EQ(s.at("interrupted"), false);
  EXPECT_EQ(s.at("total").at("starts"), 2);
  EXPECT_EQ(s.at("lastCycle").at("starts"), 1);
  EXPECT_EQ(s.at("expectationsHeld"), 2);
  EXPECT_EQ(s.at("expectationsFailed"), 4);
  EXPECT_EQ(s.at("library"), "unloaded");
  const nlohmann::json expected = nlohmann::json::parse(
      R"([
    {"source": ")" +
      path + R"(", "line": 3, "expectation": "expect starts 1", "held": 2, "failed": 0},
    {"source": ")" +
      path + R"(", "line": 5, "expectation": "expect starts 2", "held": 0, "failed": 2},
    {"source": ")" +
      path + R"(", "line": 6, "expectation": "expect verdict SOMETHING_TO_DO",
     "held": 0, "failed": 2}])");
  EXPECT_EQ(s.at("expectations"), expected) << s.dump(1);
}

// Here the library does load and only the lookup of its entry point fails. That is why an
// "unloaded" line is still expected, while the exit code is 2, as for a module that cannot be
// loaded at all.
TEST(HostLoad, LibraryWithoutEntryPointShowsTheLoadersText) {
  const HostRun run = runHost({"--module", JEQ_HOST_NO_ENTRY_LIBRARY});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err, std::string("jeq-host: cannot use the module library: ") +
                         JEQ_HOST_NO_ENTRY_LIBRARY +
                         ": undefined symbol: GetKul2Module; pass a module library that exports "
                         "GetKul2Module with --module PATH\n");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

// The library is the good one and only the name asked for is unknown to it. No "lifecycle " line
// may appear, because without a module there is nothing to run the steps on.
TEST(HostLoad, UnknownModuleNameIsANullHandle) {
  const HostRun run = runHost({"--name", "NO_SUCH Module"});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_TRUE(contains(run.err,
                       "knows no module named \"NO_SUCH Module\"; pass the module's name with "
                       "--name\n"))
      << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle ").size(), 0U) << run.out;
}

// The dynamic loader looks up a name without a slash in its search path and not in the working
// directory. The loaded line must therefore show the working directory joined to the name, which
// proves the host made a path of it before loading.
TEST(HostLoad, BareNameIsAPathFromTheWorkingDirectory) {
  Launch launch;
  launch.workingDirectory = std::filesystem::path(JEQ_HOST_MODULE_LIBRARY).parent_path().string();
  const std::string name = std::filesystem::path(JEQ_HOST_MODULE_LIBRARY).filename().string();
  const HostRun run = runHost({"--module", name}, launch);
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(contains(run.out, "cycle 1: loaded " + launch.workingDirectory + "/" + name))
      << run.out;
}

// A refused start must not end the scenario: all 8 transitions are still shown, and the exit code
// of 1 reports the failure. The refused request keeps its number, so the next start, at the second
// state 3, is #2.
TEST(HostFaults, FailedStartIsShownWithItsStateAndTheModuleStillUnloads) {
  const HostRun run = runHost({"--fail-start", "1"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: performAction in state 3 failed: JeqConfigureAction refused start #1 "
            "(rehearsed with --fail-start 1)\n");
  const std::vector<std::string> states = linesStartingWith(run.out, "state ");
  ASSERT_EQ(states.size(), 8U) << run.out;
  // The line ends at the failed call, with neither a report nor a completion after it, since a
  // refused request leaves nothing to report.
  EXPECT_EQ(states[0],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "performAction failed [transition-server]");
  // Never configured, so nothing to reset at 1; configured at the second 3.
  EXPECT_EQ(states[3], "state 1: verdict NOTHING_TO_DO [transition-server]");
  EXPECT_EQ(states[5],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #2 [transition-server]; "
            "start #2 reported [reporting]; completion [active-object]");
  // The vector is checked for being empty first because back() on an empty vector is undefined
  // behaviour.
  const std::vector<std::string> lifecycle = linesStartingWith(run.out, "lifecycle ");
  ASSERT_FALSE(lifecycle.empty()) << run.out;
  EXPECT_EQ(lifecycle.back(), kAllStepsAfterScenario);
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

// Starts and stops are numbered separately. Stop #2 is the reset at state 7 and not the second
// request overall, which is the stop at state 1. A refused stop surfaces from stateChanged, where
// a refused start surfaces from performAction.
TEST(HostFaults, FailedStopNamesTheStopByItsOwnNumber) {
  const HostRun run = runHost({"--fail-stop", "2"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: stateChanged in state 7 failed: JeqConfigureAction refused stop #2 "
            "(rehearsed with --fail-stop 2)\n");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

// Request 1 is start #1, whose report is withheld, so the completion of state 3 cannot come and
// the wait runs its full 200 ms. The library may not be unloaded while the platform holds a
// notification that belongs to it, so the run ends with it still loaded.
TEST(HostFaults, NeverReportedRequestTimesOutAndKeepsTheLibraryLoaded) {
  const HostRun run = runHost({"--never-report", "1", "--timeout", "200"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_TRUE(contains(run.err,
                       "jeq-host: the completion of client 1 in state 3 did not come within "
                       "200 ms"))
      << run.err;
  EXPECT_TRUE(contains(run.err,
                       "the platform still holds the notification of start #1 (never "
                       "reported); the library stays loaded until the process ends\n"))
      << run.err;
  // Only the first visit to state 3 is compared, the one whose request was withheld. The line must
  // say both that the report was held and that no completion came.
  const std::vector<std::string> threes = linesStartingWith(run.out, "state 3: ");
  ASSERT_FALSE(threes.empty()) << run.out;
  EXPECT_EQ(threes[0],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "start #1 held, never reported (--never-report); no completion [transition-server]");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 0U) << run.out;
  EXPECT_TRUE(contains(run.out, "library left loaded; exit 1")) << run.out;
}

// --never-report counts starts and stops together, unlike --fail-stop: request 1 is start #1 and
// request 2 is stop #1, at state 1. With --in-process the held library stays in the host's own
// process, so cycles 2 and 3 could not begin with a fresh load and are refused.
TEST(HostFaults, HeldLibraryStopsFurtherCyclesInProcessAndSaysWhy) {
  const HostRun run =
      runHost({"--never-report", "2", "--timeout", "200", "--cycles", "3", "--in-process"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_TRUE(contains(run.err, "the notification of stop #1 (never reported)")) << run.err;
  EXPECT_TRUE(contains(run.err,
                       "jeq-host: cycles 2 to 3 not run: the library stays loaded (see above), "
                       "and a cycle needs a fresh load\n"))
      << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "cycle 2: ").size(), 0U) << run.out;
}

// A worker takes its held library with it when it ends: the next cycle
// loads afresh.
TEST(HostFaults, HeldLibraryInAWorkerLetsTheNextCycleRun) {
  // The same fault as in the test before, but without --in-process. Both cycles withhold their
  // second request, so the notice about not unloading comes twice, once from each worker, and the
  // second cycle must still show its own load.
  const HostRun run = runHost({"--never-report", "2", "--timeout", "200", "--cycles", "2"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(linesStartingWith(run.err, "jeq-host: not unloading ").size(), 2U) << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "cycle 2: loaded ").size(), 1U) << run.out;
  EXPECT_TRUE(contains(run.out, "summary: 2 cycles;")) << run.out;
}

// Reports that come later than --timeout are blamed once, on the state that
// asked for them; a completion that comes after its wait is never in a
// transition's line beside "no completion".
TEST(HostFaults, LateReportsBlameTheStateThatMadeTheRequest) {
  // The delay of 500 ms is five times the timeout, so the report of start #1 comes after the host
  // has stopped waiting for it, while later transitions are already running. That is the situation
  // in which a late report could be blamed on the wrong state.
  const HostRun run = runHost({"--report-delay", "500", "--timeout", "100"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_TRUE(contains(run.err,
                       "jeq-host: the action server did not report start #1 (requested in state "
                       "3) within 100 ms; give it more time with --timeout\n"))
      << run.err;
  for (const std::string& line : linesStartingWith(run.err, "jeq-host: the action server ")) {
    // find and rfind agree when the text occurs once, and also when it does not occur at all,
    // since both then answer npos. They differ only if one line names start #1 twice.
    EXPECT_EQ(line.find("start #1"), line.rfind("start #1")) << line;
    EXPECT_TRUE(contains(line, "start #1 (requested in state 3)") || !contains(line, "start #1"))
        << "start #1 blamed on another state: " << line;
  }
  // The blame must fall once in the whole run. The later transitions also wait, and must not
  // repeat a complaint that was already made.
  EXPECT_EQ(
      linesStartingWith(run.err, "jeq-host: the action server did not report start #1").size(), 1U)
      << run.err;
  for (const std::string& line : linesStartingWith(run.out, "state ")) {
    // The text searched for begins with "; ", so it does not match "; no completion" itself. It
    // matches only a completion listed in the same line, which would contradict the line.
    if (contains(line, "no completion")) {
      EXPECT_FALSE(contains(line, "; completion")) << line;
    }
  }
}

// The timeline is an array of trace events. An "M" event named thread_name gives a track its name
// and number, and an "X" event is a span with a start (ts) and a duration (dur). The test looks up
// a track by its name and then gathers the spans that carry its number.
TEST(HostTimeline, HoldsOneTrackPerThreadWithItsWork) {
  const std::string path = scratch().file("timeline.json");
  const HostRun run = runHost({"--timeline", path});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const nlohmann::json trace = nlohmann::json::parse(readFile(path), nullptr, false);
  // A discarded value is not an array either, so this one check covers both malformed text and
  // JSON of another shape.
  ASSERT_TRUE(trace.is_array()) << readFile(path);
  // Names of the "X" events on the track named `track`.
  const auto spansOn = [&trace](const std::string& track) {
    // If no track has the name, tid stays at -1 and the set comes back empty, so the counts below
    // fail with the name that was looked for.
    int tid = -1;
    for (const auto& e : trace) {
      // The order of the conditions matters: args.name is read only once the event is known to be
      // a thread_name entry. at() throws on a missing key, and other events need not have that
      // one.
      if (e.at("ph") == "M" && e.at("name") == "thread_name" && e.at("args").at("name") == track) {
        tid = e.at("tid").get<int>();
      }
    }
    // A set keeps one copy of each name, so a count of 1 below means that the span occurred at
    // least once. "state 3" is visited twice in the built-in scenario and still counts 1.
    std::set<std::string> names;
    for (const auto& e : trace) {
      if (e.at("ph") == "X" && e.at("tid") == tid) {
        EXPECT_TRUE(e.at("ts").is_number() && e.at("dur").is_number()) << e.dump();
        names.insert(e.at("name").get<std::string>());
      }
    }
    return names;
  };
  const std::set<std::string> lifecycle = spansOn("lifecycle");
  EXPECT_EQ(lifecycle.count("connectModule"), 1U);
  EXPECT_EQ(lifecycle.count("disconnectModule"), 1U);
  const std::set<std::string> server = spansOn("transition-server");
  for (const char* name :
       {"state 3", "state 7", "stateChanged", "evaluateState", "performAction"}) {
    EXPECT_EQ(server.count(name), 1U) << name;
  }
  const std::set<std::string> reporting = spansOn("reporting");
  for (const char* name :
       {"serverDone start #1", "serverDone stop #1", "serverDone start #2", "serverDone stop #2"}) {
    EXPECT_EQ(reporting.count(name), 1U) << name;
  }
  // The whole set is compared, not just searched. Any work other than completions that strayed
  // onto the active object's track would fail here.
  EXPECT_EQ(spansOn("active-object"), std::set<std::string>{"completion"});
}

// While the run goes, its timeline is in the partial file beside the one
// named, and loads as a JSON array once its missing "]" is supplied.
TEST(HostTimeline, IsStreamedAndLoadableWhileTheRunGoes) {
  // This folder of its own must hold nothing but what the host writes beside its timeline, because
  // the loop below takes whatever entry it finds as the partial file. The scenario is written
  // through writeScenario, outside this folder.
  const ScratchDir files;
  const std::string timeline = files.file("live.json");
  // The pause of 60000 ms keeps the child alive while its files are inspected. The signal further
  // down ends it, so the test does not take a minute.
  Child host({writeScenario("state 3\npause 60000\n", "live.scn"), "--timeline", timeline}, {});
  ASSERT_TRUE(host.waitForOutput("state 3: ")) << "the run never reached its pause";
  std::string partial;
  for (const auto& entry : std::filesystem::directory_iterator(files.path())) {
    partial = entry.path().string();
  }
  // rfind with position 0 can match only at the very start, so it works as a test for a prefix.
  // What follows ".partial." is left open, since it differs from one host to another.
  EXPECT_EQ(partial.rfind(timeline + ".partial.", 0), 0U) << partial;
  // A run in progress has not written the closing bracket of its array. Adding it must be enough
  // to make the text valid, which also means that what has been written so far ends on a whole
  // event.
  const nlohmann::json live = nlohmann::json::parse(readFile(partial) + "]", nullptr, false);
  ASSERT_TRUE(live.is_array()) << readFile(partial);
  // The transition's calls end before its line is printed.
  bool sawCall = false;
  for (const auto& e : live) {
    sawCall = sawCall || e.at("name") == "evaluateState";
  }
  EXPECT_TRUE(sawCall) << "the transition's calls were not written as they ended";
  host.signal(SIGINT);
  const HostRun run = host.finish();
  // 130 is 128 + 2, the number of SIGINT. After an interrupt the finished timeline must still be
  // in place under its own name and the partial file gone.
  EXPECT_EQ(run.exitCode, 130) << all(run);
  EXPECT_TRUE(nlohmann::json::parse(readFile(timeline), nullptr, false).is_array());
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// Two hosts on one timeline: each writes its own partial file, so the file
// named is always one whole run's array, never a mix.
TEST(HostTimeline, TwoHostsOnOneFileLeaveOneWholeRun) {
  // The order of events is the point. The first host starts and pauses, the second runs to its end
  // and puts its timeline in place, then the first is stopped and puts its own over it. At both
  // moments the named file must parse as one complete array.
  const ScratchDir files;
  const std::string timeline = files.file("shared.json");
  Child first({writeScenario("state 3\npause 60000\n", "first.scn"), "--timeline", timeline}, {});
  ASSERT_TRUE(first.waitForOutput("state 3: ")) << "the first run never reached its pause";
  const HostRun second = runHost({"--timeline", timeline});
  EXPECT_EQ(second.exitCode, 0) << all(second);
  const nlohmann::json secondsRun = nlohmann::json::parse(readFile(timeline), nullptr, false);
  ASSERT_TRUE(secondsRun.is_array()) << readFile(timeline);
  first.signal(SIGTERM);
  const HostRun firstRun = first.finish();
  // 143 is 128 + 15, the number of SIGTERM. An ending by signal must still finish the timeline, or
  // the file would go on showing the second run.
  EXPECT_EQ(firstRun.exitCode, 143) << all(firstRun);
  const nlohmann::json firstsRun = nlohmann::json::parse(readFile(timeline), nullptr, false);
  ASSERT_TRUE(firstsRun.is_array()) << readFile(timeline);
  // Only the first host's scenario has a pause, since the second runs the built-in one. A "pause"
  // event is therefore enough to tell whose run the file holds.
  bool sawPause = false;
  for (const auto& e : firstsRun) {
    sawPause = sawPause || e.at("name") == "pause";
  }
  EXPECT_TRUE(sawPause) << "the file is not the first run's, which ended last";
  // Both scenarios are written elsewhere, so the only entry left in the folder must be shared.json
  // itself.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(files.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U) << "a partial file was left behind";
}

// A run that fails writes its own summary, or removes the old one when it
// ends before it runs: no earlier success survives it.
TEST(HostSummaryFile, NoEarlierSuccessSurvivesAFailingRun) {
  // Each failing run is preceded by a successful one, so there is a stale exitCode of 0 on disk
  // that could survive. The two failures take different ways: a missing module is found during a
  // run and gives a new summary with 2, while a bad scenario ends the host before any run and the
  // file must disappear.
  const ScratchDir files;
  const std::string summary = files.file("summary.json");
  ASSERT_EQ(runHost({"--summary-json", summary}).exitCode, 0);
  ASSERT_EQ(nlohmann::json::parse(readFile(summary)).at("exitCode"), 0);
  EXPECT_EQ(runHost({"--summary-json", summary, "--module", "/nonexistent.so"}).exitCode, 2);
  // value() answers -1 when the key is absent, which no expected exit code equals, so a summary
  // without an exit code fails the comparison.
  EXPECT_EQ(nlohmann::json::parse(readFile(summary), nullptr, false).value("exitCode", -1), 2);
  ASSERT_EQ(runHost({"--summary-json", summary}).exitCode, 0);
  EXPECT_EQ(runHost({"--summary-json", summary, writeScenario("bogus\n", "bogus.scn")}).exitCode,
            2);
  EXPECT_FALSE(std::filesystem::exists(summary)) << readFile(summary);
}

// --- Interrupts --------------------------------------------------------------

class HostInterrupt : public ::testing::TestWithParam<int> {};

// The scenario is built so that each part of the promise can be seen. State 1 after the pause must
// not run, cycles 2 and 3 must not start, and yet the stopping steps and the unload of cycle 1
// must take place and reach the timeline.
TEST_P(HostInterrupt, EndsThePauseRunsTheRemainingStepsUnloadsAndWritesTheTimeline) {
  const int signal = GetParam();
  const std::string scenario = writeScenario("state 3\npause 60000\nstate 1\n");
  const std::string timeline = scratch().file("timeline.json");
  Child host({scenario, "--timeline", timeline, "--cycles", "3"}, {});
  // The signal may be sent only once the state line is out. Sent earlier it could arrive before
  // the module is started, and the lifecycle checks below would then fail for a reason of their
  // own.
  ASSERT_TRUE(host.waitForOutput("state 3: ")) << "the run never reached its pause";
  host.signal(signal);
  const HostRun run = host.finish();
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  // The exit code follows the shell's convention of 128 plus the signal: 130 for SIGINT, 143 for
  // SIGTERM, 129 for SIGHUP. The summary line must state the same number as the process really
  // ends with.
  EXPECT_EQ(run.exitCode, 128 + signal) << all(run);
  EXPECT_EQ(summaryExit(run.out), 128 + signal) << run.out;
  EXPECT_TRUE(contains(onlyLine(run.out, "summary: "),
                       std::string("library unloaded; interrupted by ") + name))
      << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "state ").size(), 1U) << "state 1 ran: " << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle ").back(), kAllStepsAfterScenario);
  EXPECT_EQ(linesStartingWith(run.out, "cycle 2: ").size(), 0U) << run.out;
  EXPECT_TRUE(contains(run.err, std::string("jeq-host: ") + name + " received;")) << run.err;
  EXPECT_TRUE(contains(run.err, "jeq-host: interrupted; cycles 2 to 3 not run\n")) << run.err;
  const nlohmann::json trace = nlohmann::json::parse(readFile(timeline), nullptr, false);
  ASSERT_TRUE(trace.is_array()) << "the timeline is not a JSON array:\n" << readFile(timeline);
  // terminateModule is the last of the 14 steps and runs after the signal. Finding it shows that
  // the timeline was kept open until the module was fully stopped.
  bool sawTerminate = false;
  for (const auto& e : trace) {
    sawTerminate = sawTerminate || e.at("name") == "terminateModule";
  }
  EXPECT_TRUE(sawTerminate) << "the timeline lacks the steps run after the interrupt";
}

// Gives the test instances readable names in place of indexes. GoogleTest requires such names to
// be unique within the suite and to consist of letters, digits and underscores.
std::string signalTestName(const ::testing::TestParamInfo<int>& info) {
  return info.param == SIGINT ? "Sigint" : info.param == SIGTERM ? "Sigterm" : "Sighup";
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         signalTestName);

// An interrupt ends the wait for a completion that can no longer come (its
// request is never reported): with --timeout at ten minutes, a host that
// waits it out fails by the test's own time limit.
TEST(HostInterruptWait, EndsTheWaitForACompletionThatCannotCome) {
  // The trace level matters to the test's timing. The state line is complete only when the wait
  // has ended, so it cannot serve as the sign that the wait is under way. The module's own verdict
  // line comes earlier, during the transition.
  Child host({"--never-report", "1", "--timeout", "600000", "--trace-level", "2"}, {});
  ASSERT_TRUE(host.waitForOutput("AConfigureActionClient has SOMETHING_TO_DO."))
      << "the run never reached state 3";
  host.signal(SIGINT);
  const HostRun run = host.finish();
  EXPECT_EQ(run.exitCode, 130) << all(run);
  EXPECT_TRUE(contains(run.err,
                       "jeq-host: the completion of client 1 in state 3 was not waited for: the "
                       "run was interrupted"))
      << run.err;
  // The two reasons for a missing completion must be kept apart. An interrupted wait may not be
  // reported as a timeout, as it did not last for the ten minutes allowed.
  EXPECT_FALSE(contains(run.err, "did not come within")) << run.err;
  EXPECT_EQ(summaryExit(run.out), 130) << run.out;
}

// The second signal of a kind ends the run at once: the worker, stuck in a
// step that never returns, is killed, and the run still ends with its
// summary and 128 + the signal.
class HostInterruptTwice : public ::testing::TestWithParam<int> {};

TEST_P(HostInterruptTwice, SecondSignalEndsTheRunAtOnceWithItsSummary) {
  const int signal = GetParam();
  // The signal's number is part of the file name, for example twice2.json for SIGINT, so the
  // instances of this test do not read each other's summaries.
  const std::string summary = scratch().file("twice" + std::to_string(signal) + ".json");
  const std::string scenario = writeScenario("state 3\npause 60000\nstate 4\n", "twice.scn");
  // The step timeout is set to ten minutes so that it cannot be what ends the hanging stopModule.
  // Only the second signal can end this run within the time of the test.
  Child host({"--module", hostile("hang_in_stop"), "--step-timeout", "600000", "--summary-json",
              summary, scenario},
             {});
  ASSERT_TRUE(host.waitForOutput("state 3: ")) << "the run never reached its pause";
  host.signal(signal);
  // The pause ends, the rest of the scenario is skipped, stopModule hangs.
  ASSERT_TRUE(host.waitForOutput("cycle 1: interrupted; skipping the rest of the scenario"));
  // It is sent only after the host has said that it is skipping the rest of the scenario. By then
  // the first signal has been handled, so this one counts as the second and is not merged with a
  // first that is still pending.
  host.signal(signal);
  const HostRun run = host.finish();
  EXPECT_EQ(run.exitCode, 128 + signal) << all(run);
  EXPECT_TRUE(contains(run.err, "jeq-host: second signal; ending at once\n")) << run.err;
  // The place named is the last the supervisor heard of when the signal
  // came: the pause, the skipped scenario, or stopModule.
  const std::string stopped = onlyLine(run.err, "jeq-host: the worker of cycle 1 was stopped ");
  EXPECT_TRUE(stopped ==
                  "jeq-host: the worker of cycle 1 was stopped during the pause at line 2 by "
                  "the second signal" ||
              stopped ==
                  "jeq-host: the worker of cycle 1 was stopped during the scenario by the "
                  "second signal" ||
              stopped ==
                  "jeq-host: the worker of cycle 1 was stopped during stopModule by the "
                  "second signal")
      << run.err;
  EXPECT_EQ(summaryExit(run.out), 128 + signal) << run.out;
  // The worker was killed in the middle of a step, yet the summary file must be whole. It
  // therefore cannot depend on the worker reaching its end.
  const nlohmann::json s = nlohmann::json::parse(readFile(summary), nullptr, false);
  ASSERT_TRUE(s.is_object()) << readFile(summary);
  EXPECT_EQ(s.at("exitCode"), 128 + signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInterruptTwice, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         signalTestName);

// --- Progress ----------------------------------------------------------------

TEST(HostProgress, IsShownInPlaceWhenStandardErrorIsATerminal) {
  // Opens a pseudo-terminal, so the child's stderr is a real terminal while this test reads what
  // is shown on the other side. O_NOCTTY keeps it from becoming the controlling terminal of the
  // test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << std::generic_category().message(errno);
  // The terminal side can be opened only after both grantpt and unlockpt, so they come before its
  // name is handed to the child.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  Launch launch;
  char terminal[256];
  ASSERT_EQ(ptsname_r(master, terminal, sizeof terminal), 0);
  launch.errorTerminal = terminal;
  // A delay of 0 is accepted together with --report-inline; the table of bad inputs has the
  // refusal of a delay of 1000. Reporting inline without a delay keeps the three cycles short.
  Child host({"--cycles", "3", "--report-inline", "--report-delay", "0"}, launch);
  std::string shown;
  char buffer[4096];
  // Reads until the terminal side is closed, which on Linux ends the loop with an error from read
  // and not with 0. It runs before finish(), because a child whose terminal is not drained could
  // block on a full buffer and never end.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  const HostRun run = host.finish();
  EXPECT_EQ(run.exitCode, 0) << all(run);
  for (const char* n : {"1", "2", "3"}) {
    // The carriage return goes back to the start of the line and the escape sequence clears it to
    // its end, so each progress text replaces the one before. All three are still found here,
    // since the raw bytes are collected and not the final picture.
    EXPECT_TRUE(contains(shown, std::string("\r\x1b[Kcycle ") + n + " of 3 done, ")) << shown;
  }
  EXPECT_TRUE(contains(shown, " cycles/s")) << shown;
}

// --- run.sh ------------------------------------------------------------------

TEST(HostRunScript, ReadsRelativePathsFromTheCallersFolder) {
  // The script starts the host without the emulator's words, so on a cross build there is nothing
  // here that could run.
  if (!std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty()) {
    GTEST_SKIP() << "run.sh starts the host directly, without the emulator";
  }
  const ScratchDir caller;
  caller.write("mine.scn", "state 3\nexpect starts 1\n");
  Launch launch;
  // The script is handed to bash as its first argument and the host's options follow it.
  // JEQ_HOST_EXE in the environment tells the script which built program to start.
  launch.program = "bash";
  launch.workingDirectory = caller.path();
  launch.environment = {std::string("JEQ_HOST_EXE=") + JEQ_HOST_EXE};
  // Both an input and an output are given by relative name. A script that changed folder before
  // starting the host would miss mine.scn, or write run.json somewhere else.
  const HostRun run =
      runHost({JEQ_HOST_RUN_SCRIPT, "--scenario", "mine.scn", "--timeline", "run.json"}, launch);
  EXPECT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(contains(run.out, "1 of 1 expectations held")) << run.out;
  EXPECT_TRUE(std::filesystem::exists(caller.file("run.json")))
      << "the timeline was not written in the caller's folder";
}

// --- Bad input ---------------------------------------------------------------

// A bad input: the files it needs are made in the scratch folder, and the
// run must exit with `exitCode`, print each of `errors` on stderr, never
// crash, and state its real exit code in its summary (when it prints one).
struct BadInput {
  // Used as the instance name of the test, so it has to be unique in the table and made of
  // characters that GoogleTest allows.
  const char* name;
  // A function and not a ready list, because the table is built when the tests are registered. The
  // files a row needs are made only when its own test runs.
  std::function<std::vector<std::string>()> args;
  int exitCode;
  // Called after the run has ended. A row that calls a file-making helper here makes the file
  // again, so such helpers must give the same result each time and tolerate a file that already
  // exists.
  std::function<std::vector<std::string>()> errors;
  // Empty: the test's working directory.
  std::function<std::string()> workingDirectory = [] { return std::string(); };
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures.
// Without it the parameter would be shown as raw bytes.
void PrintTo(const BadInput& bad, std::ostream* os) { *os << bad.name; }

// Overwriting is needed because a row may call this twice, once for its arguments and once for its
// expected errors. copy_file would otherwise throw on the second call.
std::string moduleCopy(const std::string& name) {
  std::string path = scratch().file(name);
  std::filesystem::copy_file(JEQ_HOST_MODULE_LIBRARY, path,
                             std::filesystem::copy_options::overwrite_existing);
  return path;
}

// A copy of the module claiming another CPU: AArch64, or x86-64 when the
// module itself is AArch64. Answers the path and the CPU's name.
std::pair<std::string, std::string> foreignModule() {
  const std::string path = moduleCopy("foreign.so");
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char machine[2];
  // In an ELF header the 16 identification bytes and the 2-byte file type come first, so the
  // machine field starts at byte 18. The place is the same in 32-bit and 64-bit files.
  file.seekg(18);
  file.read(reinterpret_cast<char*>(machine), 2);
  // Byte 5 of the identification gives the byte order, with 1 for little-endian. The field is put
  // together from single bytes in that order, so the result does not depend on the machine that
  // runs the test.
  const bool little = readFile(path)[5] == 1;
  const unsigned own = little ? machine[0] | machine[1] << 8 : machine[0] << 8 | machine[1];
  const unsigned other = own == 183 ? 62 : 183;
  // With 183, which is 0xB7, the low byte is 0xB7 and the high byte 0. A little-endian file gets
  // B7 00, a big-endian one 00 B7.
  machine[little ? 0 : 1] = static_cast<unsigned char>(other & 0xFF);
  machine[little ? 1 : 0] = static_cast<unsigned char>(other >> 8);
  // A file stream opened for both directions needs a seek between reading and writing. This one
  // also goes back to the field, since the read left the position at byte 20.
  file.seekp(18);
  file.write(reinterpret_cast<const char*>(machine), 2);
  return {path, other == 183 ? "AArch64" : "x86-64"};
}

std::string truncatedModule() {
  const std::string whole = readFile(JEQ_HOST_MODULE_LIBRARY);
  // substr stops at the end of a shorter file without an error. The row that uses this expects the
  // complaint to be about a segment, so the cut must leave the program headers whole.
  return scratch().write("truncated.so", whole.substr(0, 4096));
}

// Where the module's last segment with bytes in the file begins.
template <typename Ehdr, typename Phdr>
std::size_t lastSegmentStart(const std::string& file) {
  // The bytes are copied into a struct and not read through a cast pointer, because the string's
  // data need not be aligned for it. The fields are then read in the byte order of the machine
  // running the test, and the file must be a complete ELF file.
  Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  std::size_t last = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    // Entry i lies at e_phoff + i times the entry size. In a 64-bit file with the table right
    // after the 64-byte header, entry 2 is at 64 + 2 x 56 = 176.
    std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof(Phdr), sizeof segment);
    // Segments without bytes in the file are passed over, since cutting the file at their offset
    // would take nothing from them. The maximum is kept because the table need not be sorted by
    // offset; a file with no such segment gives 0.
    if (segment.p_filesz > 0) {
      last = std::max<std::size_t>(last, segment.p_offset);
    }
  }
  return last;
}

// The module cut one byte after its last segment begins: every header is
// whole, the segment is not. Answers the path and the size.
std::pair<std::string, std::size_t> cutInItsLastSegment() {
  const std::string whole = readFile(JEQ_HOST_MODULE_LIBRARY);
  // The file's class byte selects the 32-bit or 64-bit layout. If the last segment begins at byte
  // 12000, the size is 12001: the cut file keeps exactly one byte of that segment, so a check of
  // the headers alone would not notice the loss.
  const std::size_t size =
      (whole[EI_CLASS] == ELFCLASS64 ? lastSegmentStart<Elf64_Ehdr, Elf64_Phdr>(whole)
                                     : lastSegmentStart<Elf32_Ehdr, Elf32_Phdr>(whole)) +
      1;
  return {scratch().write("cut.so", whole.substr(0, size)), size};
}

std::string symlinkLoop() {
  std::string a = scratch().file("loop-a.so");
  const std::string b = scratch().file("loop-b.so");
  // The form with an error code does not throw, so links that already exist are left in place.
  // Each link points to the other, and the first can be made before its target exists.
  std::error_code ignored;
  std::filesystem::create_symlink(b, a, ignored);
  std::filesystem::create_symlink(a, b, ignored);
  return a;
}

class HostBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(HostBadInput, IsOneClearErrorAndTheSummaryTellsTheRealExit) {
  const BadInput& bad = GetParam();
  Launch launch;
  launch.workingDirectory = bad.workingDirectory();
  // The arguments are built before the run because building them writes the files that the run
  // reads.
  const std::vector<std::string> args = bad.args();
  const HostRun run = runHost(args, launch);
  EXPECT_EQ(run.exitCode, bad.exitCode) << all(run);
  for (const std::string& error : bad.errors()) {
    EXPECT_TRUE(contains(run.err, error)) << "missing: " << error << "\n" << all(run);
  }
  // An empty prefix matches each line, so all of stderr is checked. Text from the loader, a
  // library or a crash handler that slipped through without the host's prefix would fail.
  for (const std::string& line : linesStartingWith(run.err, "")) {
    EXPECT_EQ(line.rfind("jeq-host: ", 0), 0U) << "not a message of the host: " << line;
  }
  // A command line or scenario that is refused outright ends the host before there is a summary,
  // so its absence is accepted. When there is one, it may not state another exit code than the
  // real one.
  if (contains(run.out, "summary: ")) {
    EXPECT_EQ(summaryExit(run.out), run.exitCode) << run.out;
  }
}

// For rows that expect a successful run. It names no message to look for, but the test's other
// checks still apply.
std::vector<std::string> none() { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Table, HostBadInput,
    ::testing::Values(
        BadInput{"ScenarioIsADirectory",
                 [] {
                   return std::vector<std::string>{"--scenario", scratch().path()};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: " + scratch().path() +
                       ": is a directory, not a scenario file; expected a readable file given "
                       "with --scenario\n"};
                 }},
        BadInput{"EmptyScenario", [] { return std::vector<std::string>{writeScenario("")}; }, 2,
                 [] {
                   return std::vector<std::string>{
                       ": holds no command, only blank lines or comments; expected at least one "
                       "'state', 'pause' or 'expect' line\n"};
                 }},
        BadInput{"CommentsOnlyScenario",
                 [] { return std::vector<std::string>{writeScenario("# nothing\n\n")}; }, 2,
                 [] { return std::vector<std::string>{": holds no command"}; }},
        BadInput{"ByteOrderMarkIsSkipped",
                 [] {
                   return std::vector<std::string>{
                       writeScenario("\xEF\xBB\xBFstate 3\nexpect starts 1\n")};
                 },
                 0, none},
        BadInput{"EscapesInABadLine",
                 [] {
                   // The length is given because the text contains a zero byte, at which a string
                   // made from the pointer alone would end. The 19 bytes reach just past "te ", so
                   // the bad word is complete with both its escape byte and its zero byte.
                   return std::vector<std::string>{
                       writeScenario(std::string("state 3\n\x1b[2Jsta\0te 4\n", 19))};
                 },
                 2,
                 [] {
                   // Control bytes from the file must be printed as \x1b and \x00. Passed on raw,
                   // the escape sequence would clear the reader's screen. The zero byte must not
                   // cut the message short either.
                   return std::vector<std::string>{
                       "test.scn:2: unknown command '\\x1b[2Jsta\\x00te'; expected one of "
                       "'state', 'pause', 'expect', 'hold', 'release', 'report' or 'settle'\n"};
                 }},
        BadInput{"LongBadWordIsShortened",
                 [] {
                   return std::vector<std::string>{
                       writeScenario("expect " + std::string(200, 'x') + " 1\n")};
                 },
                 2,
                 [] {
                   // Of the 200 letters 60 are shown, followed by three dots, so a damaged or
                   // binary file cannot flood the error output with one word.
                   return std::vector<std::string>{"unknown expectation '" + std::string(60, 'x') +
                                                   "...'; expected"};
                 }},
        BadInput{"ExpectCountMissing",
                 [] { return std::vector<std::string>{writeScenario("expect starts\n")}; }, 2,
                 [] {
                   return std::vector<std::string>{
                       "test.scn:1: 'expect starts' needs a count; expected 'expect starts <n>' "
                       "with a count of 0 or more\n"};
                 }},
        BadInput{"SystemLibraryByBareNameIsNotSearchedFor",
                 [] {
                   // A name that the dynamic loader would find in the system's folders. The row's
                   // working directory is the scratch folder, which has no such file, so the host
                   // must report a missing file and not load the system's library.
                   return std::vector<std::string>{"--module", "libm.so.6"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: cannot load the module library: " + scratch().path() +
                       "/libm.so.6 (libm.so.6 from the working directory) does not exist; "};
                 },
                 [] { return scratch().path(); }},
        BadInput{"MissingLibrary",
                 [] {
                   return std::vector<std::string>{"--module", "/nonexistent/libnothing.so"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: cannot load the module library: /nonexistent/libnothing.so "
                       "does not exist; build the module or name its library with --module "
                       "PATH\n"};
                 }},
        BadInput{"LibraryForAnotherCpu",
                 [] {
                   return std::vector<std::string>{"--module", foreignModule().first};
                 },
                 2,
                 [] {
                   // foreignModule is called a second time for the name of the CPU. It starts
                   // again from a fresh copy of the module, so the second call does not flip the
                   // field back.
                   return std::vector<std::string>{scratch().file("foreign.so") + " is built for " +
                                                   foreignModule().second + "; this host runs "};
                 }},
        BadInput{"TruncatedLibrary",
                 [] {
                   return std::vector<std::string>{"--module", truncatedModule()};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{scratch().file("truncated.so") +
                                                   " is truncated: segment "};
                 }},
        BadInput{"LibraryCutInItsLastSegment",
                 [] {
                   return std::vector<std::string>{"--module", cutInItsLastSegment().first};
                 },
                 2,
                 [] {
                   // Two parts of one message are looked for separately, because the segment's
                   // number and extent between them depend on how the module was built. The size
                   // is known exactly: it is the length at which the file was cut.
                   return std::vector<std::string>{
                       scratch().file("cut.so") + " is truncated: segment ",
                       ", the file has " + std::to_string(cutInItsLastSegment().second) + "; "};
                 }},
        BadInput{"LibraryShorterThanItsProgramHeaders",
                 [] {
                   // At 100 bytes a 64-bit file keeps its 64-byte header but not even one whole
                   // program header, since the first would end at byte 120 at the earliest. The
                   // host has to notice this before it reads the table.
                   return std::vector<std::string>{
                       "--module",
                       scratch().write("short.so",
                                       readFile(JEQ_HOST_MODULE_LIBRARY).substr(0, 100))};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       scratch().file("short.so") +
                       " is truncated or damaged: its program headers end at byte "};
                 }},
        BadInput{"ModuleIsADirectory",
                 [] {
                   return std::vector<std::string>{"--module", scratch().path()};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{scratch().path() +
                                                   " is a directory, not a module library; "};
                 }},
        BadInput{"ModuleIsASymlinkLoop",
                 [] {
                   return std::vector<std::string>{"--module", symlinkLoop()};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{scratch().file("loop-a.so") +
                                                   " is a loop of symbolic links, not a file; "};
                 }},
        BadInput{"ModuleIsEndless",
                 [] {
                   // Reading this device never reaches an end, so a host that first read the whole
                   // file would hang or run out of memory. It has to look at the kind of file
                   // before its contents.
                   return std::vector<std::string>{"--module", "/dev/zero"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "/dev/zero is not a regular file (a device, a pipe or a socket), so not a "
                       "module library; "};
                 }},
        BadInput{"ModuleIsAnObjectFile",
                 [] {
                   return std::vector<std::string>{"--module", JEQ_HOST_OBJECT_FILE};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       " is an object file, not a shared library; link it with -shared; "};
                 }},
        BadInput{"ModuleIsAProgram",
                 [] {
                   // A position-independent program has the same ELF type as a shared library, so
                   // the type alone cannot tell them apart. The program interpreter it names is
                   // what gives it away.
                   return std::vector<std::string>{"--module", JEQ_HOST_EXE};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       std::string(JEQ_HOST_EXE) +
                       " is a program (it names a program interpreter), not a module library"};
                 }},
        BadInput{"EmptyScenarioName",
                 [] {
                   return std::vector<std::string>{"--scenario", ""};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --scenario needs a file name, not an empty word; see jeq-host "
                       "--help\n"};
                 }},
        BadInput{"PrefixOfAnOptionIsNoOption",
                 [] {
                   // getopt_long accepts a shortened option by default when it is unambiguous. The
                   // host must not, or a script that relies on a short form could change its
                   // meaning when another option is added.
                   return std::vector<std::string>{"--cycl", "2"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: unrecognised option '--cycl'; see jeq-host --help\n"};
                 }},
        BadInput{"InlineReportsWithADelay",
                 [] {
                   return std::vector<std::string>{"--report-inline", "--report-delay", "1000"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --report-inline reports inside the request, so --report-delay "
                       "has nothing to delay; give one of them; see jeq-host --help\n"};
                 }},
        BadInput{"CountAboveItsRange",
                 [] {
                   // 4294967296 is 2 to the power of 32, which becomes 0 when cut to 32 bits. The
                   // number must be checked against its range before it is narrowed.
                   return std::vector<std::string>{"--cycles", "4294967296"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "it takes a whole number from 1 to 2147483647; see jeq-host --help\n"};
                 }},
        BadInput{"FaultPointThatNeverFires",
                 [] {
                   // The built-in scenario makes 2 starts per cycle, so start 99 never comes. A
                   // rehearsal whose fault did not fire has tested nothing, and must end with 2
                   // and not as a success.
                   return std::vector<std::string>{"--fail-start", "99"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --fail-start 99 never fired: no cycle made more than 2 starts; "
                       "give a number from 1 to 2, or a scenario that makes more\n"};
                 }},
        BadInput{"EndlessScenario",
                 [] {
                   // The device delivers zero bytes without a line end, so the host must limit the
                   // length of a line while it reads. The limit named is 1048576 bytes, 2 to the
                   // power of 20.
                   return std::vector<std::string>{"--scenario", "/dev/zero"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: /dev/zero:1: the line is longer than 1048576 bytes; "};
                 }},
        BadInput{"TimelineNamesTheScenario",
                 [] {
                   // The file is written once and its path given twice. Without the refusal the
                   // run would replace its own scenario with the timeline.
                   const std::string scenario = writeScenario("state 3\n", "kept.scn");
                   return std::vector<std::string>{"--scenario", scenario, "--timeline", scenario};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --scenario and --timeline name one "
                       "file, " +
                       scratch().file("kept.scn") + "; give each a file of its own\n"};
                 }},
        BadInput{"OutputsNameOneFile",
                 [] {
                   return std::vector<std::string>{"--timeline", scratch().file("one.json"),
                                                   "--summary-json", scratch().file("one.json")};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --timeline and --summary-json name one file, " +
                       scratch().file("one.json") + "; give each a file of its own\n"};
                 }},
        BadInput{"ScenarioPathNotUtf8WithTimeline",
                 [] {
                   // The byte 0xFF does not occur in valid UTF-8. The scenario must still be
                   // opened and run, so the exit code is 1 for the failed expectation and not 2
                   // for a bad name. The message shows the byte as \xff.
                   return std::vector<std::string>{
                       "--timeline", scratch().file("t.json"), "--scenario",
                       writeScenario("state 3\nexpect starts 2\n", "bad\xff.scn")};
                 },
                 1,
                 [] {
                   return std::vector<std::string>{
                       "bad\\xff.scn:2: expectation failed: expected 2 starts, got 1\n"};
                 }},
        BadInput{"TimelineOnAFullDisk",
                 [] {
                   // This device can be opened but answers each write with "No space left on
                   // device". The failure therefore comes while writing, with another message than
                   // the rows in which the file cannot be opened.
                   return std::vector<std::string>{"--timeline", "/dev/full"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: writing the timeline file /dev/full failed (No space left on "
                       "device); pass a path on a writable disk with --timeline\n"};
                 }},
        BadInput{"TimelineIsADirectory",
                 [] {
                   return std::vector<std::string>{"--timeline", scratch().path()};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{"jeq-host: cannot write the timeline file " +
                                                   scratch().path() +
                                                   " (Is a directory); pass a writable path "
                                                   "with --timeline\n"};
                 }},
        BadInput{"TimelineInAMissingFolder",
                 [] {
                   return std::vector<std::string>{"--timeline", "/nonexistent/dir/t.json"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: cannot write the timeline file /nonexistent/dir/t.json (No such "
                       "file or directory); pass a writable path with --timeline\n"};
                 }},
        BadInput{"SummaryJsonOnAFullDisk",
                 [] {
                   return std::vector<std::string>{"--summary-json", "/dev/full"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: writing the summary file /dev/full failed (No space left on "
                       "device)"};
                 }},
        BadInput{"NeverReportWithCyclesInProcess",
                 [] {
                   // The first request is withheld in cycle 1, and in the host's own process the
                   // library then stays loaded. The exit code is 1, as for other failures during
                   // transitions, since the command line itself is valid.
                   return std::vector<std::string>{"--never-report", "1",   "--cycles",    "3",
                                                   "--timeout",      "100", "--in-process"};
                 },
                 1,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: cycles 2 to 3 not run: the "
                       "library stays loaded (see above)"};
                 }},
        BadInput{"FailStartZero",
                 [] {
                   return std::vector<std::string>{"--fail-start", "0"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --fail-start must be 1 to 2147483647, not 0; see jeq-host "
                       "--help\n"};
                 }},
        BadInput{"NoCycles",
                 [] {
                   return std::vector<std::string>{"--cycles", "0"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: --cycles must be 1 to 2147483647, not 0; see jeq-host --help\n"};
                 }},
        BadInput{"TwoPositionals",
                 [] {
                   return std::vector<std::string>{"a.scn", "b.scn"};
                 },
                 2,
                 [] {
                   return std::vector<std::string>{
                       "jeq-host: only one argument without an option is taken, the scenario "
                       "file; see jeq-host --help\n"};
                 }}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// --- Standard output ---------------------------------------------------------

// A standard output that is closed, full, or a pipe nobody reads: the
// run goes on to its end (the module is stopped and unloaded), writes its
// summary file, and says what happened to its output.
struct OutputCase {
  const char* name;
  // A word that Launch turns into the state of the child's standard output. The rows use "closed",
  // "pipe without reader" and "full".
  const char* output;
  int exitCode;
  // Empty: no message is expected.
  std::string error;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class HostStandardOutput : public ::testing::TestWithParam<OutputCase> {};

// A lost output is no reason to abandon a module that is running. The 14 confirmed steps and the
// unloaded library show that the run went on to its end. A broken pipe must be met as a write
// error, since its default signal would kill the process.
TEST_P(HostStandardOutput, EndsPrintingNotTheRun) {
  const OutputCase& c = GetParam();
  const ScratchDir files;
  Launch launch;
  launch.output = c.output;
  const HostRun run = runHost({"--summary-json", files.file("summary.json")}, launch);
  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  // When standard output is closed, its descriptor number is free and the next file opened may get
  // it. Lines meant for the output would then land in that file, so the summary is required to
  // parse on its own, with nothing before or after it.
  const std::string text = readFile(files.file("summary.json"));
  const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(summary.is_object()) << "the summary file holds more than the summary:\n" << text;
  EXPECT_EQ(summary.at("exitCode"), c.exitCode);
  EXPECT_EQ(summary.at("stepsConfirmed"), 14);
  EXPECT_EQ(summary.at("library"), "unloaded");
  // A closed output counts as a choice of the caller and gives no message and exit 0. The broken
  // pipe and the full disk are failures of writing, and each gives one line on stderr and exit 2.
  if (c.error.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.err, "jeq-host: " + c.error + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostStandardOutput,
    ::testing::Values(
        OutputCase{"Closed", "closed", 0, ""},
        OutputCase{"PipeWithoutReader", "pipe without reader", 2,
                   "writing to the standard output failed (Broken pipe); the run went on, and "
                   "its summary is in the files asked for"},
        OutputCase{"FullDisk", "full", 2,
                   "writing to the standard output failed (No space left on device); the run "
                   "went on, and its summary is in the files asked for"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// --- Hostile modules ---------------------------------------------------------

// The sanitizers' own handlers would turn a module's crash or exit into
// theirs; a row sees the module's own end.
std::vector<std::string> plainEnds() {
  const auto joined = [](const char* name, const char* own) {
    // Options already in the environment are kept and the test's own are added behind them after a
    // colon. With ASAN_OPTIONS set to "verbosity=1" the result begins
    // "ASAN_OPTIONS=verbosity=1:handle_segv=0".
    const char* given = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no thread sets it
    return std::string(name) + "=" + (given != nullptr ? std::string(given) + ":" : "") + own;
  };
  return {joined("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:detect_leaks=0"),
          joined("TSAN_OPTIONS", "handle_segv=0:handle_sigbus=0")};
}

// A module library that misbehaves: the run must end with `exitCode`, say
// `error` in one line, print its summary stating that exit code, and write
// a summary file and a timeline that parse.
struct HostileCase {
  const char* name;
  // The library of tests/host/modules/hostile_modules.def.
  const char* module;
  // Added behind the arguments that each row shares, for example a shorter timeout for a module
  // that hangs.
  std::vector<std::string> args;
  int exitCode;
  // Just the start of the message, up to the part that is fixed. What follows it on the line is
  // not compared.
  std::string error;
  // Besides the summary's exit code, a part of its line.
  std::string summaryPart;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostHostileModule : public ::testing::TestWithParam<HostileCase> {};

// The module may end the process it runs in by a crash, an exit or a hang, so the host has to
// gather its report without the module's help. Hence the same demands for each row: the real exit
// code in both summaries, and JSON files that are whole.
TEST_P(HostHostileModule, IsNamedInOneLineAndTheRunStillReportsInFull) {
  const HostileCase& c = GetParam();
  const ScratchDir files;
  std::vector<std::string> args{"--module",       hostile(c.module),
                                "--timeline",     files.file("timeline.json"),
                                "--summary-json", files.file("summary.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Launch launch;
  launch.environment = plainEnds();
  // The path lies in the row's own new folder, and the test does not create the file. A module
  // that leaves a mark there finds none from an earlier row.
  launch.environment.push_back("JEQ_HOSTILE_MARKER=" + files.file("marker"));
  const HostRun run = runHost(args, launch);
  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  EXPECT_FALSE(linesStartingWith(run.err, "jeq-host: " + c.error).empty())
      << "missing: " << c.error << "\n"
      << all(run);
  for (const std::string& line : errorLinesOfTheHost(run.err)) {
    EXPECT_EQ(line.rfind("jeq-host: ", 0), 0U) << "not a message of the host: " << line;
  }
  EXPECT_EQ(summaryExit(run.out), c.exitCode) << run.out;
  EXPECT_TRUE(contains(onlyLine(run.out, "summary: "), c.summaryPart)) << run.out;
  const nlohmann::json summary =
      nlohmann::json::parse(readFile(files.file("summary.json")), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << readFile(files.file("summary.json"));
  EXPECT_EQ(summary.at("exitCode"), c.exitCode);
  const nlohmann::json timeline =
      nlohmann::json::parse(readFile(files.file("timeline.json")), nullptr, false);
  EXPECT_TRUE(timeline.is_array()) << readFile(files.file("timeline.json"));
}

// The step counts follow from where each module fails. At load or in the entry point no step has
// run, so 0 of 14; connectModule has 3 steps before it and startModule 9; a crash at unload comes
// after all 14. StepFailsInTheFirstCycleOnly shows that a good last cycle does not turn the exit
// code back to 0. The completion on the wrong thread is a failure within the run, with exit 1,
// where the other rows end with 2.
INSTANTIATE_TEST_SUITE_P(
    Table, HostHostileModule,
    ::testing::Values(
        HostileCase{"ExitInEntryPoint",
                    "exit_in_entry",
                    {},
                    2,
                    "the module called exit(0) during GetKul2Module (cycle 1); ",
                    "0 of 14 steps"},
        HostileCase{"ExitInStaticConstructor",
                    "exit_at_load",
                    {},
                    2,
                    "the module called exit(0) during load (cycle 1); ",
                    "library not loaded"},
        HostileCase{"CrashInStaticConstructor",
                    "crash_at_load",
                    {},
                    2,
                    "the module crashed with SIGSEGV during load (cycle 1); ",
                    "0 of 14 steps"},
        HostileCase{"CrashInStaticDestructor",
                    "crash_at_unload",
                    {},
                    2,
                    "the module crashed with SIGSEGV during unload (cycle 1); ",
                    "14 of 14 steps"},
        HostileCase{"BogusHandle",
                    "bogus_handle",
                    {},
                    2,
                    "cannot use the module library: GetKul2Module(\"JEQ_TA_CONFIGURE Module\") "
                    "answered 0x",
                    "0 of 14 steps"},
        HostileCase{"EntryPointIsData",
                    "data_entry",
                    {},
                    2,
                    "cannot use the module library: " + hostile("data_entry") +
                        " exports GetKul2Module as data, not as a function; ",
                    "0 of 14 steps"},
        HostileCase{"ModuleOfAnotherName",
                    "other_name",
                    {},
                    2,
                    "cannot use the module library: GetKul2Module(\"JEQ_TA_CONFIGURE Module\") "
                    "answered the module \"OTHER Module\"; ",
                    "0 of 14 steps"},
        HostileCase{"ThreadLeftRunningAtUnload",
                    "thread_left_running",
                    {"--timeout", "300"},
                    2,
                    "not unloading " + hostile("thread_left_running") +
                        ": 1 thread that the module started still runs ",
                    "library left loaded"},
        HostileCase{"NonStandardExceptionFromEntryPoint",
                    "throw_int_in_entry",
                    {},
                    2,
                    "the module threw a non-standard exception during GetKul2Module; ",
                    "0 of 14 steps"},
        HostileCase{"NonStandardExceptionFromStartModule",
                    "throw_int_in_start",
                    {},
                    2,
                    "the module threw a non-standard exception during startModule; ",
                    "9 of 14 steps"},
        HostileCase{"StepThatNeverReturns",
                    "hang_in_connect",
                    {"--step-timeout", "200"},
                    2,
                    "connectModule did not return within 200 ms (cycle 1); the worker was "
                    "stopped; ",
                    "3 of 14 steps"},
        HostileCase{"StepNeverConfirmed",
                    "unconfirmed_connect",
                    {},
                    2,
                    "step connectModule of module \"JEQ_TA_CONFIGURE Module\" returned "
                    "without confirming; call confirmConnectModule() from inside connectModule",
                    "3 of 14 steps confirmed"},
        HostileCase{"StepFailsInTheFirstCycleOnly",
                    "connect_fails_once",
                    {"--cycles", "2"},
                    2,
                    "step connectModule of module \"JEQ_TA_CONFIGURE Module\" threw: first "
                    "connect refused; ",
                    "14 of 14 steps confirmed in the last cycle"},
        HostileCase{"CompletionOffItsActiveObject",
                    "done_off_active_object",
                    {},
                    1,
                    "the completion of client 1 in state 3 ran on the transition-server "
                    "thread; the client must run it on its active object",
                    "2 completions, 2 failures"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// --idle-policy reaches the platform before the module's connect step, in a
// cycle's worker and in the host's own process: the probe module names
// what it finds there in the error of its connect step.
struct IdlePolicyCase {
  const char* name;
  std::vector<std::string> args;
  // The policy's word as the module reports it from inside connectModule, not as the host claims
  // to have set it.
  const char* seen;
};

void PrintTo(const IdlePolicyCase& c, std::ostream* os) { *os << c.name; }

class HostIdlePolicy : public ::testing::TestWithParam<IdlePolicyCase> {};

// The probe module answers through an error, so exit code 2 is the expected outcome here and no
// sign of a broken run. What is tested is the word in the message.
TEST_P(HostIdlePolicy, ReachesTheActiveObjectsBeforeConnect) {
  const IdlePolicyCase& c = GetParam();
  std::vector<std::string> args{"--module", hostile("idle_policy_in_connect")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const HostRun run = runHost(args);
  EXPECT_EQ(run.exitCode, 2) << all(run);
  // The semicolon added at the end closes the word, so a longer word with the same beginning would
  // not match. Exactly one line is expected from the single cycle.
  EXPECT_EQ(linesStartingWith(
                run.err, std::string("jeq-host: step connectModule of module \"JEQ_TA_CONFIGURE "
                                     "Module\" threw: idle policy at connect: ") +
                             c.seen + ";")
                .size(),
            1U)
      << all(run);
}

// The row without the option fixes the default as adaptive. The policy is tried both ways because
// a worker has to receive it from the host, while an in-process run sets it where it is used.
INSTANTIATE_TEST_SUITE_P(
    Table, HostIdlePolicy,
    ::testing::Values(
        IdlePolicyCase{"DefaultInAWorker", {}, "adaptive"},
        IdlePolicyCase{"AlwaysInAWorker", {"--idle-policy", "always"}, "always"},
        IdlePolicyCase{"NeverInAWorker", {"--idle-policy", "never"}, "never"},
        IdlePolicyCase{"AdaptiveInAWorker", {"--idle-policy", "adaptive"}, "adaptive"},
        IdlePolicyCase{"AlwaysInProcess", {"--idle-policy", "always", "--in-process"}, "always"},
        IdlePolicyCase{"NeverInProcess", {"--idle-policy", "never", "--in-process"}, "never"}),
    [](const ::testing::TestParamInfo<IdlePolicyCase>& info) { return info.param.name; });

// A completion that runs after its wait ended (here: in the next state's
// stateChanged, so surely late, and while the next transition is open)
// is on its own "late:" line, never in a transition's.
TEST(HostHostileModuleLate, ALateCompletionIsOnItsOwnLine) {
  // The built-in scenario visits state 3 twice, each time with another state after it, 4 and then
  // 6. The module runs its completion in that next state, after the wait of 50 ms has ended, hence
  // two late lines, both on the transition-server thread.
  const HostRun run = runHost({"--module", hostile("done_in_next_state"), "--timeout", "50"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(linesStartingWith(run.out,
                              "late: the completion of client 1 in state 3 ran after its wait had "
                              "ended [transition-server]")
                .size(),
            2U)
      << run.out;
  const std::vector<std::string> states = linesStartingWith(run.out, "state ");
  ASSERT_EQ(states.size(), 8U) << run.out;
  // The completion ran while this transition was open, so its line is where a wrongly placed entry
  // would show. It must read exactly as in a normal run.
  EXPECT_EQ(states[1], "state 4: verdict NOTHING_TO_DO [transition-server]");
  for (const std::string& line : states) {
    EXPECT_FALSE(contains(line, "; completion")) << line;
  }
  // Late completions still count in the total of completions, although they appear in no
  // transition's line.
  EXPECT_TRUE(contains(onlyLine(run.out, "summary: "), "2 completions")) << run.out;
}

// JSON text must be valid UTF-8, and the parser refuses a stray 0xFF byte. The scenario's path
// must therefore be converted before it goes into the timeline, or one odd file name would make
// the whole file unreadable.
TEST(HostBadInputTimeline, StaysValidJsonWhenTheScenarioPathIsNotUtf8) {
  const std::string timeline = scratch().file("t.json");
  const HostRun run = runHost({"--timeline", timeline, "--scenario",
                               writeScenario("state 3\nexpect starts 2\n", "bad\xff.scn")});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  const nlohmann::json trace = nlohmann::json::parse(readFile(timeline), nullptr, false);
  EXPECT_FALSE(trace.is_discarded()) << readFile(timeline);
}

// --- The first failure in the summary file and the timeline --------------

// A run that fails: the summary file's firstFailure names the message that
// was printed first, the cycle, the step the cycle was in and, in the
// scenario, the state of the latest transition.
struct DiagnosisCase {
  const char* name;
  std::vector<std::string> args;
  // The start of the message; the whole of it is the first error printed.
  std::string message;
  // These three are JSON values and not int or string so that a row can expect null, where the
  // failure belongs to no cycle, no step or no state.
  nlohmann::json cycle;
  nlohmann::json step;
  nlohmann::json state;
};

void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.name; }

class HostDiagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

// The first failure is checked against the row, and also against stderr: it must be the first line
// printed, word for word without the "jeq-host: " prefix. A later error that overwrote it in the
// summary would be caught by this.
TEST_P(HostDiagnosis, SummaryFileNamesTheFirstFailureWhereItCame) {
  const DiagnosisCase& c = GetParam();
  const ScratchDir files;
  std::vector<std::string> args{"--summary-json", files.file("summary.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Launch launch;
  launch.environment = plainEnds();
  const HostRun run = runHost(args, launch);
  EXPECT_NE(run.exitCode, 0) << all(run);
  const nlohmann::json summary =
      nlohmann::json::parse(readFile(files.file("summary.json")), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << readFile(files.file("summary.json"));
  const nlohmann::json& first = summary.at("firstFailure");
  ASSERT_TRUE(first.is_object()) << summary.dump(1);
  const std::string message = first.at("message").get<std::string>();
  // The row gives just the beginning of the message, while the comparison with errors.front()
  // below covers the rest of it.
  EXPECT_EQ(message.rfind(c.message, 0), 0U) << message;
  const std::vector<std::string> errors = linesStartingWith(run.err, "jeq-host: ");
  ASSERT_FALSE(errors.empty()) << all(run);
  EXPECT_EQ("jeq-host: " + message, errors.front()) << all(run);
  EXPECT_EQ(first.at("cycle"), c.cycle) << first.dump();
  EXPECT_EQ(first.at("step"), c.step) << first.dump();
  EXPECT_EQ(first.at("state"), c.state) << first.dump();
}

// The step is a lifecycle step, "load" before there are any, or "the scenario" between startModule
// and stopModule. A state is given only in the last of these. A fault that never fired is known
// only when the cycles are over, so all three are null there.
INSTANTIATE_TEST_SUITE_P(
    Table, HostDiagnosis,
    ::testing::Values(
        DiagnosisCase{
            "UnconfirmedConnectStep",
            {"--module", hostile("unconfirmed_connect")},
            "step connectModule of module \"JEQ_TA_CONFIGURE Module\" returned without confirming",
            1,
            "connectModule",
            nullptr},
        DiagnosisCase{"ConnectStepThatThrowsInEveryCycleIsNamedInTheFirst",
                      {"--module", hostile("idle_policy_in_connect"), "--cycles", "2"},
                      "step connectModule of module \"JEQ_TA_CONFIGURE Module\" threw: idle "
                      "policy at connect",
                      1,
                      "connectModule",
                      nullptr},
        DiagnosisCase{"CrashAtLoad",
                      {"--module", hostile("crash_at_load")},
                      "the module crashed with SIGSEGV during load (cycle 1)",
                      1,
                      "load",
                      nullptr},
        DiagnosisCase{"FailingExpectation",
                      {"--scenario", JEQ_HOST_TEST_DATA_DIR "/failing_expectation.scn"},
                      JEQ_HOST_TEST_DATA_DIR "/failing_expectation.scn:5: expectation failed: "
                                             "expected 2 starts, got 1",
                      1,
                      "the scenario",
                      3},
        DiagnosisCase{
            "FailedStartInTheLaterState",
            {"--scenario", JEQ_HOST_SCENARIOS_DIR "/configure_reset.scn", "--fail-start", "2"},
            "performAction in state 3 failed: JeqConfigureAction refused start #2",
            1,
            "the scenario",
            3},
        DiagnosisCase{"FaultThatNeverFired",
                      {"--fail-stop", "9"},
                      "--fail-stop 9 never fired",
                      nullptr,
                      nullptr,
                      nullptr}),
    [](const ::testing::TestParamInfo<DiagnosisCase>& info) { return info.param.name; });

TEST(HostDiagnosisOfASuccess, IsNull) {
  const ScratchDir files;
  const HostRun run = runHost({"--summary-json", files.file("summary.json")});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const nlohmann::json summary = nlohmann::json::parse(readFile(files.file("summary.json")));
  // at() throws if the key is missing, so a successful run must write firstFailure with the value
  // null and not leave it out. A reader of the file can then rely on the key.
  EXPECT_TRUE(summary.at("firstFailure").is_null()) << summary.dump(1);
  // The built-in scenario's counts again, this time by action server: 2 starts and 2 stops give 4
  // reports.
  EXPECT_EQ(
      summary.at("actionServers"),
      nlohmann::json::parse(R"({"JeqConfigureAction": {"starts": 2, "stops": 2, "reports": 4}})"));
}

TEST(HostTimelineOfAFailedStep, MarksTheStepFailedWithItsError) {
  const ScratchDir files;
  const HostRun run =
      runHost({"--module", hostile("unconfirmed_connect"), "--timeline", files.file("t.json")});
  ASSERT_EQ(run.exitCode, 2) << all(run);
  const nlohmann::json trace = nlohmann::json::parse(readFile(files.file("t.json")));
  std::map<std::string, nlohmann::json> steps;
  std::vector<std::string> errors;
  for (const auto& e : trace) {
    // Among the spans only those of lifecycle steps are expected to carry "confirmed", so this
    // picks them out from the calls and transitions. The map keeps the arguments under the span's
    // name, which for a failed step has " (failed)" added.
    if (e.at("ph") == "X" && e.at("args").contains("confirmed")) {
      steps[e.at("name").get<std::string>()] = e.at("args");
    }
    // An "i" event marks a moment and has no duration. Errors are recorded this way, next to the
    // span in which they happened.
    if (e.at("ph") == "i" && e.at("name") == "error") {
      errors.push_back(e.at("args").at("message").get<std::string>());
    }
  }
  // Asserted before the lookup below, since operator[] on a map would quietly add an empty entry
  // for a missing name and hide the real reason for the failure.
  ASSERT_EQ(steps.count("connectModule (failed)"), 1U) << trace.dump(1);
  const nlohmann::json& failed = steps["connectModule (failed)"];
  EXPECT_EQ(failed.at("confirmed"), false);
  EXPECT_EQ(failed.at("cycle"), 1);
  const std::string error =
      "step connectModule of module \"JEQ_TA_CONFIGURE Module\" returned without confirming; "
      "call confirmConnectModule() from inside connectModule";
  EXPECT_EQ(failed.at("error"), error);
  // A step that ran before the failed one keeps its plain name and its confirmation, so the mark
  // must fall on connectModule alone.
  EXPECT_EQ(steps.at("registerModule").at("confirmed"), true);
  // The error must occur exactly once as an event. The vector would also show a second message
  // caused by the first, such as one from stopping a module that was never connected.
  EXPECT_EQ(errors, std::vector<std::string>{error});
}

}  // namespace
