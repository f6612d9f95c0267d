// jeq-host end to end: the built program is run as a child process against
// the real module library, and its exit status and output are checked.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) {
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return q + "'";
}

std::string tempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string unique = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  for (char& c : unique) {
    c = c == '/' ? '_' : c;
  }
  return ::testing::TempDir() + unique;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HostRun runHost(const std::vector<std::string>& args, const std::string& environment = "") {
  const std::string errPath = tempPath("stderr");
  std::string command = "env " + environment + quoted(JEQ_HOST_EXE);
  for (const std::string& arg : args) {
    command += " " + quoted(arg);
  }
  command += " 2>" + quoted(errPath);
  HostRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return run;
  }
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.out.append(buffer, n);
  }
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = readFile(errPath);
  return run;
}

std::string writeScenario(const std::string& text) {
  std::string path = tempPath("scn");
  std::ofstream(path) << text;
  return path;
}

// The lines of `text` that start with `prefix`, each with its newline.
std::string joinedLinesStartingWith(const std::string& text, const std::string& prefix) {
  std::string joined;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      joined += line + "\n";
    }
  }
  return joined;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string all(const HostRun& run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The lines of the built-in scenario: configured at 3, kept through other
// states, reset at 1, configured again at 3, reset at 7.
const char* const kDefaultLines =
    "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
    "start #1 reported [reporting]; completion [active-object]\n"
    "state 4: verdict NOTHING_TO_DO [transition-server]\n"
    "state 5: verdict NOTHING_TO_DO [transition-server]\n"
    "state 1: stop #2 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
    "stop #2 reported [reporting]\n"
    "state 2: verdict NOTHING_TO_DO [transition-server]\n"
    "state 3: verdict SOMETHING_TO_DO [transition-server]; start #3 [transition-server]; "
    "start #3 reported [reporting]; completion [active-object]\n"
    "state 6: verdict NOTHING_TO_DO [transition-server]\n"
    "state 7: stop #4 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
    "stop #4 reported [reporting]\n";

const char* kAllStepsBeforeScenario =
    "lifecycle [lifecycle]: initModule, infraRegisterModule, registerModule, connectModule, "
    "recoverInternalModule, recoverSynchronizeModule, recoverCleanupModule, "
    "startupExternalModule, prepareModule, startModule confirmed";
const char* kAllStepsAfterScenario =
    "lifecycle [lifecycle]: stopModule, infraStopModule, disconnectModule, terminateModule "
    "confirmed";

TEST(HostRun, DefaultScenarioShowsTheWholeCycleAndUnloads) {
  const HostRun run = runHost({});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "), kDefaultLines);
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle "),
            (std::vector<std::string>{kAllStepsBeforeScenario, kAllStepsAfterScenario}));
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
  EXPECT_NE(run.out.find("summary: 1 cycle; 8 transitions, 2 starts, 2 stops, 4 reports, 2 "
                         "completions, 0 failures; 14 of 14 steps confirmed"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(HostRun, DefaultScenarioFileGivesTheSameLines) {
  const HostRun run = runHost({"--scenario", JEQ_HOST_SCENARIOS_DIR "/default.scn"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "), kDefaultLines);
}

TEST(HostRun, ReportInlineReportsOnTheCallersThreadAndCompletesOnTheActiveObject) {
  const HostRun run = runHost({"--report-inline"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::vector<std::string> states = linesStartingWith(run.out, "state ");
  ASSERT_EQ(states.size(), 8U) << run.out;
  EXPECT_EQ(states[0],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "start #1 reported [transition-server]; completion [active-object]");
  EXPECT_EQ(states[3],
            "state 1: stop #2 [transition-server]; verdict NOTHING_TO_DO [transition-server]; "
            "stop #2 reported [transition-server]");
}

TEST(HostRun, CyclesRepeatLoadLifecycleScenarioAndUnloadWithTheSameResults) {
  const HostRun run = runHost({"--cycles", "3"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_EQ(joinedLinesStartingWith(run.out, "state "),
            std::string(kDefaultLines) + kDefaultLines + kDefaultLines);
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(linesStartingWith(run.out, std::string("cycle ") + n + ": loaded ").size(), 1U);
    EXPECT_EQ(linesStartingWith(run.out, std::string("cycle ") + n + ": unloaded ").size(), 1U);
  }
  EXPECT_NE(run.out.find("summary: 3 cycles;"), std::string::npos) << run.out;
}

TEST(HostRun, TraceLevelTwoShowsTheModulesVerdictLines) {
  const HostRun run = runHost({"--trace-level", "2"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::vector<std::string> traces = linesStartingWith(run.out, "trace [transition-server] ");
  ASSERT_EQ(traces.size(), 8U) << run.out;
  EXPECT_NE(traces[0].find("AConfigureActionClient::evaluateState: AConfigureActionClient has "
                           "SOMETHING_TO_DO."),
            std::string::npos)
      << traces[0];
  EXPECT_NE(traces[1].find("AConfigureActionClient has NOTHING_TO_DO."), std::string::npos);
}

TEST(HostScenario, ExampleExpectationsAllHold) {
  const HostRun run = runHost({"--scenario", JEQ_HOST_SCENARIOS_DIR "/configure_reset.scn"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  EXPECT_NE(run.out.find("18 of 18 expectations held"), std::string::npos) << run.out;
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
  EXPECT_NE(run.out.find("1 of 3 expectations held"), std::string::npos) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

TEST(HostScenario, BadLineIsRejectedBeforeAnythingIsLoaded) {
  const std::string path = writeScenario("state 3\n# fine\nexpect starts one\n");
  const HostRun run = runHost({"--scenario", path});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err, "jeq-host: " + path +
                         ":3: 'one' is not a valid count; expected 'expect starts <n>' with a "
                         "count of 0 or more\n");
  EXPECT_EQ(run.out, "");
}

TEST(HostScenario, MissingScenarioFileExitsTwo) {
  const HostRun run = runHost({"--scenario", "/nonexistent/missing.scn"});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: /nonexistent/missing.scn: cannot read the scenario file (No such file or "
            "directory); expected a readable file given with --scenario\n");
}

TEST(HostLoad, MissingLibraryShowsTheLoadersText) {
  const HostRun run = runHost({"--module", "/nonexistent/libnothing.so"});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: cannot load the module library: /nonexistent/libnothing.so: cannot open "
            "shared object file: No such file or directory; build the module or name its library "
            "with --module PATH\n");
}

TEST(HostLoad, LibraryWithoutEntryPointShowsTheLoadersText) {
  const HostRun run = runHost({"--module", JEQ_HOST_NO_ENTRY_LIBRARY});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err, std::string("jeq-host: cannot use the module library: ") +
                         JEQ_HOST_NO_ENTRY_LIBRARY +
                         ": undefined symbol: GetKul2Module; pass a module library that exports "
                         "GetKul2Module with --module PATH\n");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

TEST(HostLoad, UnknownModuleNameIsANullHandle) {
  const HostRun run = runHost({"--name", "NO_SUCH Module"});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_NE(run.err.find("knows no module named \"NO_SUCH Module\"; pass the module's name with "
                         "--name\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle ").size(), 0U) << run.out;
}

TEST(HostUsage, BadOptionExitsTwoWithOneLine) {
  const HostRun run = runHost({"--cycles", "0"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "jeq-host: --cycles must be at least 1; see jeq-host --help\n");
  EXPECT_EQ(run.out, "");
}

TEST(HostFaults, FailedStartIsShownWithItsStateAndTheModuleStillUnloads) {
  const HostRun run = runHost({"--fail-start", "1"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: performAction in state 3 failed: JeqConfigureAction refused start #1 "
            "(rehearsed with --fail-start 1)\n");
  const std::vector<std::string> states = linesStartingWith(run.out, "state ");
  ASSERT_EQ(states.size(), 8U) << run.out;
  EXPECT_EQ(states[0],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "performAction failed [transition-server]");
  // Never configured, so nothing to reset at 1; configured at the second 3.
  EXPECT_EQ(states[3], "state 1: verdict NOTHING_TO_DO [transition-server]");
  EXPECT_EQ(states[5],
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #2 [transition-server]; "
            "start #2 reported [reporting]; completion [active-object]");
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle ").back(), kAllStepsAfterScenario);
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

TEST(HostFaults, FailedStopIsShownWithItsState) {
  const HostRun run = runHost({"--fail-stop", "1"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: stateChanged in state 1 failed: JeqConfigureAction refused stop #2 "
            "(rehearsed with --fail-stop 1)\n");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 1U) << run.out;
}

TEST(HostFaults, NeverReportedRequestTimesOutAndKeepsTheLibraryLoaded) {
  const HostRun run = runHost({"--never-report", "1", "--timeout", "200"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_NE(run.err.find("jeq-host: the completion of client 1 in state 3 did not come within "
                         "200 ms"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the platform still holds the notification of start #1 (never "
                         "reported); the library stays loaded until the process ends\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "state 3: ").front(),
            "state 3: verdict SOMETHING_TO_DO [transition-server]; start #1 [transition-server]; "
            "start #1 held, never reported (--never-report); no completion [transition-server]");
  EXPECT_EQ(linesStartingWith(run.out, "cycle 1: unloaded ").size(), 0U) << run.out;
  EXPECT_NE(run.out.find("library left loaded; exit 1"), std::string::npos) << run.out;
}

TEST(HostFaults, HeldLibraryStopsFurtherCycles) {
  const HostRun run = runHost({"--never-report", "2", "--timeout", "200", "--cycles", "3"});
  EXPECT_EQ(run.exitCode, 1) << all(run);
  EXPECT_NE(run.err.find("the notification of stop #2 (never reported)"), std::string::npos)
      << run.err;
  EXPECT_EQ(linesStartingWith(run.out, "cycle 2: ").size(), 0U) << run.out;
}

class HostTimeline : public ::testing::Test {
 protected:
  nlohmann::json runAndRead(const std::vector<std::string>& extra) {
    const std::string path = tempPath("timeline.json");
    std::vector<std::string> args = {"--timeline", path};
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = runHost(args);
    EXPECT_EQ(run.exitCode, 0) << all(run);
    return nlohmann::json::parse(readFile(path));
  }

  // Names of the "X" events on the track named `track`.
  static std::set<std::string> spansOn(const nlohmann::json& trace, const std::string& track) {
    int tid = -1;
    for (const auto& e : trace.at("traceEvents")) {
      if (e.at("ph") == "M" && e.at("name") == "thread_name" && e.at("args").at("name") == track) {
        tid = e.at("tid").get<int>();
      }
    }
    std::set<std::string> names;
    for (const auto& e : trace.at("traceEvents")) {
      if (e.at("ph") == "X" && e.at("tid") == tid) {
        EXPECT_TRUE(e.at("ts").is_number() && e.at("dur").is_number()) << e.dump();
        names.insert(e.at("name").get<std::string>());
      }
    }
    return names;
  }
};

TEST_F(HostTimeline, HoldsOneTrackPerThreadWithItsWork) {
  const nlohmann::json trace = runAndRead({});
  const std::set<std::string> lifecycle = spansOn(trace, "lifecycle");
  EXPECT_EQ(lifecycle.count("connectModule"), 1U);
  EXPECT_EQ(lifecycle.count("disconnectModule"), 1U);
  const std::set<std::string> server = spansOn(trace, "transition-server");
  for (const char* name :
       {"state 3", "state 7", "stateChanged", "evaluateState", "performAction"}) {
    EXPECT_EQ(server.count(name), 1U) << name;
  }
  const std::set<std::string> reporting = spansOn(trace, "reporting");
  for (const char* name :
       {"serverDone start #1", "serverDone stop #2", "serverDone start #3", "serverDone stop #4"}) {
    EXPECT_EQ(reporting.count(name), 1U) << name;
  }
  EXPECT_EQ(spansOn(trace, "active-object"), std::set<std::string>{"completion"});
}

TEST_F(HostTimeline, ReportInlineMovesTheReportsToTheServersTrack) {
  const nlohmann::json trace = runAndRead({"--report-inline"});
  EXPECT_TRUE(spansOn(trace, "reporting").empty());
  EXPECT_EQ(spansOn(trace, "transition-server").count("serverDone start #1"), 1U);
}

TEST(HostTimelineFile, UnwritablePathIsAUsageError) {
  const HostRun run = runHost({"--timeline", "/nonexistent/dir/t.json"});
  EXPECT_EQ(run.exitCode, 2) << all(run);
  EXPECT_EQ(run.err,
            "jeq-host: cannot write the timeline file /nonexistent/dir/t.json; pass a writable "
            "path with --timeline\n");
}

}  // namespace
