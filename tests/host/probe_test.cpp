// jeq-host against the probe module (modules/probe_module.cpp), told at run
// time to misbehave in one way at one place. Whatever the module does, the
// host must end within its bound with the row's exit status and its reason
// on one line, write a summary JSON and a timeline that are JSON, leave no
// process of the module's running, and change none of its inputs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_run.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

struct ProbeCase {
  // The test's name.
  const char* name;
  // JEQ_PROBE: misbehaviour@place[@argument].
  const char* probe;
  // More options for jeq-host, besides the module, the outputs and the bounds.
  std::vector<std::string> options;
  int exitCode;
  // A part of the one line on standard error that gives the reason ("" for
  // a run without errors).
  const char* reason;
  // A signal the test sends once the probe noted a pid: to that process,
  // and first to the host too when `toHostToo` (as "pkill -INT jeq-host"
  // does); 0 for none.
  int signal = 0;
  bool toHostToo = false;
  // --step-timeout; longer where the run waits for the test's signal.
  const char* stepTimeout = "2000";
  // The row needs the host to be a child subreaper, which qemu-user
  // refuses (a process in a session of its own is found only so).
  bool needsSubreaper = false;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// Whether process `pid` is gone: no such process, or only its zombie.
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) {
    return errno == ESRCH;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  std::getline(stat, fields);
  const std::size_t end = fields.rfind(')');
  return end != std::string::npos && end + 2 < fields.size() && fields[end + 2] == 'Z';
}

std::vector<pid_t> notedPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid = 0; in >> pid;) {
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// The pids noted in `path` once there is one, or none by `deadline`.
std::vector<pid_t> waitForNotedPid(const std::string& path,
                                   std::chrono::steady_clock::time_point deadline) {
  std::vector<pid_t> pids = notedPids(path);
  while (pids.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids = notedPids(path);
  }
  return pids;
}

// Whether `text` parses as one JSON document.
bool isJson(const std::string& text) { return nlohmann::json::accept(text); }

// The scenario every row runs: one configure road and its reset, with an
// expectation, so that a run that skipped or forged it shows.
const char* const kProbeScenario =
    "state 3\n"
    "expect starts 1\n"
    "state 1\n"
    "expect stops 1\n";

// The records of a cycle that went well, as a module would forge them.
std::string forgedSuccess() {
  const char* const steps[] = {
#define QEL_LIFECYCLE_STEP(name) #name,
#include "qel/platform/lifecycle_steps.def"
  };
  std::string records = "forge_and_exit@connectModule@";
  for (const char* step : steps) {
    records += std::string("confirmed=") + step + "|";
  }
  return records + R"(outcome={"exitCode":0,"loaded":true,"unloaded":true})";
}
const std::string kForgedSuccess = forgedSuccess();

// Each row's own bound on the whole run: well above the host's own bounds
// below, well below the test's timeout.
constexpr auto kRunBound = std::chrono::seconds(30);

class HostProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HostProbe, EndsWithinItsBoundAndReportsInFull) {
  const ProbeCase& c = GetParam();
  const bool emulated = !std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty();
  if (emulated && c.needsSubreaper) {
    GTEST_SKIP() << "the emulator refuses PR_SET_CHILD_SUBREAPER";
  }
  const std::string stem = std::string("probe_") + c.name;
  const std::string scenario = writeScenario(kProbeScenario, stem + ".scn");
  const std::string summary = scratch().file(stem + ".json");
  const std::string timeline = scratch().file(stem + ".trace.json");
  const std::string pids = scratch().file(stem + ".pids");
  const std::string scenarioBefore = readFile(scenario);
  const std::string moduleBefore = readFile(JEQ_HOST_PROBE_MODULE);

  std::vector<std::string> args = {
      "--module", JEQ_HOST_PROBE_MODULE, "--summary-json", summary,          "--timeline",
      timeline,   "--timeout",           "2000",           "--step-timeout", c.stepTimeout,
      scenario};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Launch launch;
  launch.environment = {std::string("JEQ_PROBE=") + c.probe, "JEQ_PROBE_PIDS=" + pids};
  const auto begin = std::chrono::steady_clock::now();
  Child host(args, launch);
  if (c.signal != 0) {
    const std::vector<pid_t> noted = waitForNotedPid(pids, begin + kRunBound);
    ASSERT_FALSE(noted.empty()) << "the probe noted no pid";
    if (c.toHostToo) {
      host.signal(c.signal);
    }
    kill(noted.front(), c.signal);
  }
  const HostRun run = host.finish();
  const auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_LT(took, kRunBound) << all(run);
  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  EXPECT_EQ(summaryExit(run.out), c.exitCode) << all(run);
  if (*c.reason == '\0') {
    EXPECT_EQ(run.err, "") << all(run);
  } else {
    std::size_t lines = 0;
    for (const std::string& line : linesStartingWith(run.err, "")) {
      // The emulator says so itself when the program it runs dies of a signal.
      lines += emulated && line.rfind("qemu: uncaught target signal", 0) == 0 ? 0 : 1;
    }
    EXPECT_EQ(lines, 1U) << all(run);
    EXPECT_TRUE(contains(run.err, c.reason)) << all(run);
  }
  const std::string summaryText = readFile(summary);
  ASSERT_TRUE(isJson(summaryText)) << summaryText << '\n' << all(run);
  EXPECT_EQ(nlohmann::json::parse(summaryText).value("exitCode", -1), c.exitCode) << summaryText;
  EXPECT_TRUE(isJson(readFile(timeline))) << all(run);
  for (const pid_t pid : notedPids(pids)) {
    EXPECT_TRUE(gone(pid)) << "process " << pid << " of the module outlived the host\n" << all(run);
  }
  EXPECT_EQ(readFile(scenario), scenarioBefore) << "the scenario file changed";
  EXPECT_EQ(readFile(JEQ_HOST_PROBE_MODULE), moduleBefore) << "the module library changed";
}

std::string probeCaseName(const ::testing::TestParamInfo<ProbeCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostProbe,
    ::testing::Values(
        ProbeCase{"WellBehaved", "none", {}, 0, ""},
        ProbeCase{"ExitInConnect",
                  "exit_one@connectModule",
                  {},
                  2,
                  "the module called exit(1) during connectModule"},
        ProbeCase{"CrashInStart",
                  "crash@startModule",
                  {},
                  2,
                  "the module crashed with SIGSEGV during startModule"},
        ProbeCase{"HangInConnect",
                  "hang@connectModule",
                  {},
                  2,
                  "connectModule did not return within 2000 ms"},
        ProbeCase{
            "SpinInStop", "spin@stopModule", {}, 2, "stopModule did not return within 2000 ms"},
        // The worker's report, checked by the supervisor; its bounds, its
        // processes and its signals.
        ProbeCase{"ForgedSuccessThenExit",
                  kForgedSuccess.c_str(),
                  {},
                  2,
                  "the worker's report is damaged or forged (\"initModule\" confirmed during "
                  "connectModule, after 3 of 14 steps)"},
        ProbeCase{"ForgedOutcomeOfAHugeNumber",
                  R"(forge_and_hang@connectModule@outcome={"exitCode":1e300,"loaded":true,)"
                  R"("unloaded":true})",
                  {},
                  2,
                  "the worker's report is damaged or forged (an outcome of "},
        ProbeCase{"ForgedOutcomeWithAStringExitCode",
                  R"(forge_and_hang@connectModule@outcome={"exitCode":"0","loaded":true,)"
                  R"("unloaded":true})",
                  {},
                  2,
                  "the worker's report is damaged or forged (an outcome of "},
        ProbeCase{"ForgedExpectationFarPastTheScenario",
                  "forge_and_hang@connectModule@expectation=1000000 held",
                  {},
                  2,
                  "the worker's report is damaged or forged (the expectation \"1000000 held\""},
        ProbeCase{"ForgedEndOfTheScenario",
                  "forge_and_hang@stateChanged@bounded=stopModule",
                  {},
                  2,
                  "the worker's report is damaged or forged (stopModule entered with the "
                  "scenario at line 2 not run) during stateChanged in state 3"},
        ProbeCase{"ForgedUnboundedPlaceThenHang",
                  "forge_and_hang@connectModule@unbounded=the scenario",
                  {},
                  2,
                  "the worker's report is damaged or forged (the place \"the scenario\" "
                  "(unbounded) announced during connectModule)"},
        ProbeCase{"HugeLengthFieldThenExit",
                  "forge_and_exit@connectModule@header=50331648",
                  {},
                  2,
                  "the worker's report is damaged or forged (its last record is unfinished: 5 "
                  "of 50331653 bytes came) during connectModule (cycle 1); the worker ended with "
                  "status 1"},
        ProbeCase{"HangInEvaluateState",
                  "hang@evaluateState",
                  {},
                  2,
                  "evaluateState in state 3 did not return within 2000 ms (cycle 1); the worker "
                  "was stopped"},
        ProbeCase{"HangInPerformActionReportingInline",
                  "hang@performAction",
                  {"--report-inline"},
                  2,
                  "performAction in state 3 did not return within 2000 ms (cycle 1)"},
        ProbeCase{"ExecOfSleep",
                  "exec_sleep@connectModule@8",
                  {},
                  2,
                  "connectModule did not return within 2000 ms (cycle 1); the worker was stopped"},
        ProbeCase{"SocketShutDown",
                  "shutdown_socket@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 lost its socket to the supervisor during connectModule"},
        ProbeCase{"EveryDescriptorClosed",
                  "close_all_fds@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 lost its socket to the supervisor during connectModule"},
        ProbeCase{"ChildKeepsTheSocket",
                  "child_keeping_socket@connectModule",
                  {},
                  2,
                  "running after terminateModule (cycle 1); it was killed",
                  0,
                  false,
                  "2000",
                  true},
        ProbeCase{"ChildClosesItsDescriptors",
                  "child_closing_fds@connectModule",
                  {},
                  2,
                  "running after terminateModule (cycle 1); it was killed"},
        ProbeCase{"SigtermToTheHost",
                  "signal_host@connectModule@15",
                  {},
                  2,
                  "the module sent SIGTERM to the host during connectModule (cycle 1)"},
        ProbeCase{"SigkillFromOutside",
                  "note_and_hang@connectModule",
                  {},
                  2,
                  "the worker of cycle 1 was killed by SIGKILL from outside the host during "
                  "connectModule",
                  SIGKILL,
                  false,
                  "20000"},
        ProbeCase{"UsersCtrlCWithSigintUnblocked",
                  "unblock_sigint_and_hang@connectModule",
                  {},
                  130,
                  "SIGINT received; ending the run",
                  SIGINT,
                  true,
                  "20000"}),
    probeCaseName);

}  // namespace
