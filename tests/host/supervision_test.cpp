// The supervisor's hold on a cycle, end to end: which bound a stretch of the
// cycle gets, the worker's end with the host's, which cycles are compared,
// and the exit of a run ended at once by a second signal.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

constexpr auto kBound = std::chrono::seconds(60);

// Each stretch of a cycle has a bound of its own from when it begins: a
// scenario whose transitions and pause each last longer than a step, and
// all together far longer, is no hung step.
TEST(HostStretches, AScenarioLongerThanAStepIsNoHungStep) {
  const std::string scenario = writeScenario("state 3\npause 2200\n", "long.scn");
  const HostRun run =
      runHost({"--step-timeout", "1500", "--timeout", "20000", "--report-delay", "2200", scenario});
  EXPECT_EQ(run.exitCode, 0) << all(run);
  EXPECT_TRUE(errorLinesOfTheHost(run.err).empty()) << all(run);
  EXPECT_EQ(linesStartingWith(run.out, "lifecycle ").back(),
            "lifecycle [lifecycle]: stopModule, infraStopModule, disconnectModule, "
            "terminateModule confirmed")
      << all(run);
}

// The worker ends with the host, however the host ends: killed (SIGKILL,
// which no handler sees) while the module blocks in a step, the host leaves
// no worker behind.
TEST(HostWorker, EndsWhenTheHostIsKilled) {
  const ScratchDir files;
  const std::string pids = files.file("worker.pids");
  Launch launch;
  launch.environment = {"JEQ_PROBE=note_and_hang@connectModule", "JEQ_PROBE_PIDS=" + pids};
  Child host({"--module", JEQ_HOST_PROBE_MODULE, "--step-timeout", "600000"}, launch);
  const std::vector<pid_t> worker =
      waitForNotedPid(pids, std::chrono::steady_clock::now() + kBound);
  ASSERT_EQ(worker.size(), 1U) << "the worker never reached connectModule";
  host.signal(SIGKILL);
  EXPECT_EQ(host.finish().exitCode, 128 + SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!gone(worker[0]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool orphaned = !gone(worker[0]);
  if (orphaned) {
    kill(worker[0], SIGKILL);
  }
  EXPECT_FALSE(orphaned) << "the worker " << worker[0] << " outlived the host killed";
}

// A cycle cut short by Ctrl-C ran less of the scenario than the cycles
// before it: it is not compared with them. The interrupt is sent in the
// second cycle's pause, which it ends; the run is interrupted, nothing
// differs. The pause is in every cycle, so it is long enough for the signal
// to land in it on a loaded machine, and no longer.
TEST(HostCycleComparison, LeavesOutACycleCutShortByAnInterrupt) {
  const std::string scenario = writeScenario("state 3\npause 5000\nstate 1\n", "cut.scn");
  Child host({"--cycles", "2", "--module", JEQ_HOST_MODULE_LIBRARY, scenario}, {});
  ASSERT_TRUE(host.waitForOutput("cycle 2: loaded " JEQ_HOST_MODULE_LIBRARY
                                 ", module \"JEQ_TA_CONFIGURE Module\"\n"
                                 "lifecycle [lifecycle]: initModule, infraRegisterModule, "
                                 "registerModule, connectModule, recoverInternalModule, "
                                 "recoverSynchronizeModule, recoverCleanupModule, "
                                 "startupExternalModule, prepareModule, startModule confirmed\n"
                                 "state 3: "))
      << "the second cycle never reached its pause";
  host.signal(SIGINT);
  const HostRun run = host.finish();
  EXPECT_EQ(run.exitCode, 128 + SIGINT) << all(run);
  ASSERT_TRUE(contains(run.out, "cycle 2: interrupted; skipping the rest of the scenario"))
      << "the interrupt did not come in the second cycle's pause\n"
      << all(run);
  EXPECT_FALSE(contains(run.err, "differs")) << all(run);
  EXPECT_EQ(errorLinesOfTheHost(run.err),
            std::vector<std::string>{"jeq-host: SIGINT received; ending the run after "
                                     "the current transition (send it again to end at "
                                     "once)"})
      << all(run);
}

// With --in-process, a second signal ends the run at once with 128 + that
// signal's number, whichever came first.
struct TwiceCase {
  const char* name;
  int first;
  int second;
};

void PrintTo(const TwiceCase& c, std::ostream* out) { *out << c.name; }

class HostInProcessInterruptTwice : public ::testing::TestWithParam<TwiceCase> {};

TEST_P(HostInProcessInterruptTwice, ExitsWithTheSecondSignal) {
  const TwiceCase& c = GetParam();
  const std::string scenario = writeScenario("state 3\npause 60000\nstate 4\n", "twice.scn");
  Child host(
      {"--in-process", "--module", hostile("hang_in_stop"), "--step-timeout", "600000", scenario},
      {});
  ASSERT_TRUE(host.waitForOutput("state 3: ")) << "the run never reached its pause";
  host.signal(c.first);
  // The pause ends, the rest of the scenario is skipped, stopModule hangs.
  ASSERT_TRUE(host.waitForOutput("interrupted; skipping the rest of the scenario"));
  host.signal(c.second);
  EXPECT_TRUE(host.endsWithin(kBound)) << "the second signal did not end the run";
  const HostRun run = host.finish();
  EXPECT_EQ(run.exitCode, 128 + c.second) << all(run);
  EXPECT_TRUE(contains(run.err, "jeq-host: second signal; ending at once\n")) << all(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInProcessInterruptTwice,
                         ::testing::Values(TwiceCase{"SigintTwice", SIGINT, SIGINT},
                                           TwiceCase{"SigtermTwice", SIGTERM, SIGTERM},
                                           TwiceCase{"SighupTwice", SIGHUP, SIGHUP},
                                           TwiceCase{"SigintThenSigterm", SIGINT, SIGTERM}),
                         [](const ::testing::TestParamInfo<TwiceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
