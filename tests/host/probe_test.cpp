// jeq-host against the probe module (modules/probe_module.cpp), told at run
// time to misbehave in one way at one place. Whatever the module does, the
// host must end within its bound with the row's exit status and its reason
// on one line, write a summary JSON and a timeline that are JSON, leave no
// process of the module's running, and change none of its inputs.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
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
  // Whether the row needs --memory-limit to bound the worker (skipped where
  // it cannot: a sanitizer build, or qemu-user, which ignores the bound).
  bool needsMemoryLimit = false;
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

// Whether `text` parses as one JSON document.
bool isJson(const std::string& text) { return nlohmann::json::accept(text); }

// The scenario every row runs: one configure road and its reset, with an
// expectation, so that a run that skipped or forged it shows.
const char* const kProbeScenario =
    "state 3\n"
    "expect starts 1\n"
    "state 1\n"
    "expect stops 1\n";

// Each row's own bound on the whole run: well above the host's own bounds
// below, well below the test's timeout.
constexpr auto kRunBound = std::chrono::seconds(30);

// Whether an address-space bound holds in this process as it will in the
// host's worker: with the soft bound at one byte, a fresh mapping must fail.
// Nothing else runs in this process meanwhile. The host sets no bound in a
// sanitizer build (jeq-host --help says so).
bool addressSpaceBoundHolds() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  rlimit before{};
  if (getrlimit(RLIMIT_AS, &before) != 0) {
    return false;
  }
  rlimit tight = before;
  tight.rlim_cur = 1;
  if (setrlimit(RLIMIT_AS, &tight) != 0) {
    return false;
  }
  constexpr std::size_t kSize = std::size_t{64} << 20U;
  void* const mapped =
      mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  setrlimit(RLIMIT_AS, &before);
  if (mapped != MAP_FAILED) {
    munmap(mapped, kSize);
    return false;
  }
  return true;
#endif
}

class HostProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HostProbe, EndsWithinItsBoundAndReportsInFull) {
  const ProbeCase& c = GetParam();
  if (c.needsMemoryLimit && !addressSpaceBoundHolds()) {
    GTEST_SKIP() << "no address-space bound here (a sanitizer build, or qemu-user)";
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
      timeline,   "--timeout",           "2000",           "--step-timeout", "2000",
      scenario};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Launch launch;
  launch.environment = {std::string("JEQ_PROBE=") + c.probe, "JEQ_PROBE_PIDS=" + pids};
  const auto begin = std::chrono::steady_clock::now();
  const HostRun run = runHost(args, launch);
  const auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_LT(took, kRunBound) << all(run);
  EXPECT_EQ(run.exitCode, c.exitCode) << all(run);
  EXPECT_EQ(summaryExit(run.out), c.exitCode) << all(run);
  if (*c.reason == '\0') {
    EXPECT_TRUE(errorLinesOfTheHost(run.err).empty()) << all(run);
  } else {
    EXPECT_EQ(errorLinesOfTheHost(run.err).size(), 1U) << all(run);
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
        // The worker holds nothing it should not, bounds its memory, and checks the contract.
        ProbeCase{"WritesToEveryDescriptor", "write_descriptors@connectModule", {}, 0, ""},
        ProbeCase{"ThreadExitInStart",
                  "thread_exit@startModule",
                  {},
                  2,
                  "the module ended the lifecycle thread (pthread_exit) during startModule "
                  "(cycle 1);"},
        ProbeCase{"ThreadExitInEntry",
                  "thread_exit@entry",
                  {},
                  2,
                  "the module ended the lifecycle thread (pthread_exit) during GetKul2Module "
                  "(cycle 1);"},
        ProbeCase{"ConfirmsConnectTwice",
                  "confirm@connectModule@connectModule",
                  {},
                  2,
                  "connectModule was confirmed twice (cycle 1); confirm each step once"},
        ProbeCase{"ConfirmsStartTwice",
                  "confirm@startModule@startModule",
                  {},
                  2,
                  "startModule was confirmed twice (cycle 1);"},
        ProbeCase{"ConfirmsDisconnectInConnect",
                  "confirm@connectModule@disconnectModule",
                  {},
                  2,
                  "confirmDisconnectModule was called during connectModule (cycle 1);"},
        ProbeCase{"ConfirmsStopInStart",
                  "confirm@startModule@stopModule",
                  {},
                  2,
                  "the base's Module::stopModule() was called during startModule (cycle 1);"},
        ProbeCase{"OverridesStartWithoutTheBase",
                  "skip_base@startModule",
                  {},
                  2,
                  "step startModule of module \"JEQ_TA_CONFIGURE Module\" returned without "
                  "confirming; call the base's Module::startModule() from your override"},
        ProbeCase{"ForgetsToUnregister",
                  "forget_unregister@disconnectModule",
                  {},
                  2,
                  "the client registered in connectModule is still registered after "
                  "disconnectModule; unregister it in disconnectModule (cycle 1)"},
        ProbeCase{"KeepsItsClient",
                  "keep_client@disconnectModule",
                  {},
                  2,
                  "the module still holds the engine information or its action server, 1 live "
                  "active object after disconnectModule; release what its clients hold in "
                  "disconnectModule (cycle 1)"},
        ProbeCase{"RunsACompletionTwice",
                  "done_twice@performAction",
                  {},
                  1,
                  "the completion of start #1 (client 1 in state 3) ran twice; a client must run "
                  "each completion once"},
        ProbeCase{"RunsAnInlineCompletionTwice",
                  "done_twice@performAction",
                  {"--report-inline"},
                  1,
                  "the completion of start #1 (client 1 in state 3) ran twice;"},
        ProbeCase{"AllocatesWithoutEndInConnect",
                  "allocate@connectModule",
                  {"--memory-limit", "512"},
                  2,
                  "the module ran out of the 512 MiB allowed during connectModule (cycle 1); "
                  "raise --memory-limit if the module needs more",
                  true},
        ProbeCase{"AllocatesWithoutEndInEvaluateState",
                  "allocate@evaluateState",
                  {"--memory-limit", "512"},
                  2,
                  "the module ran out of the 512 MiB allowed during the scenario (cycle 1);",
                  true},
        ProbeCase{"AllocatesWithinTheLimit",
                  "allocate@startModule@64",
                  {"--memory-limit", "512"},
                  0,
                  "",
                  true}),
    probeCaseName);

}  // namespace
