// jeq-host --explore end to end: with a fixed seed the explorer finds each
// planted race (modules/planted_races.def) within a stated number of
// schedules, names it in its one failure line, and the replay that line
// prints fails the same way every time, with the same events; the real
// module and the correct twin pass every scenario file; a replay's timeline
// shows the same decisions each time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host_run.h"

namespace {

using namespace jeq::host::testing;  // NOLINT(google-build-using-namespace): the harness

// The seed of every explored run here.
constexpr const char* kSeed = "5a3c";

std::string planted(const std::string& name) {
  return std::string(JEQ_HOST_PLANTED_DIR "/libjeq_planted_") + name + ".so";
}

// What the explorer's failure line says: "schedule N failed: DIAGNOSIS;
// replay: COMMAND", read from a run's standard error.
struct FailureLine {
  std::string line;
  long schedule = -1;
  std::string diagnosis;
  // The replay command's words after the program.
  std::vector<std::string> replay;
};

FailureLine failureLine(const HostRun& run) {
  FailureLine failure;
  failure.line = onlyLine(run.err, "jeq-host: schedule ");
  const std::string prefix = "jeq-host: schedule ";
  const std::size_t failed = failure.line.find(" failed: ");
  const std::size_t replay = failure.line.rfind("; replay: ");
  if (failure.line.rfind(prefix, 0) != 0 || failed == std::string::npos ||
      replay == std::string::npos) {
    return failure;
  }
  failure.schedule = std::stol(failure.line.substr(prefix.size(), failed - prefix.size()));
  failure.diagnosis = failure.line.substr(failed + 9, replay - failed - 9);
  std::istringstream words(failure.line.substr(replay + 10));
  for (std::string word; words >> word;) {
    failure.replay.push_back(word);
  }
  if (!failure.replay.empty()) {
    failure.replay.erase(failure.replay.begin());
  }
  return failure;
}

// Replays are exact only under the token scheduler, which a ThreadSanitizer
// build leaves out (its hand-overs would hide every race): there the
// explorer is shown finding the race on a plain flag instead.
#if !defined(__SANITIZE_THREAD__)
// How often each failing schedule is replayed: 10 times, or 3 under an
// emulator, where each run takes seconds (JEQ_EXPLORE_REPLAYS=N sets it, to
// measure the emulated builds in full outside the CI).
int replays() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's own thread, which sets no variable
  if (const char* given = std::getenv("JEQ_EXPLORE_REPLAYS")) {
    return std::atoi(given);
  }
  return std::vector<std::string>{JEQ_HOST_EMULATOR_WORDS}.empty() ? 10 : 3;
}

// `line` without the numbers of cycles, which differ between a run and its
// replay (where the schedule is the first cycle).
std::string withoutCycles(std::string line) {
  const std::string cycle = "(cycle ";
  for (std::size_t at = line.find(cycle); at != std::string::npos; at = line.find(cycle, at + 1)) {
    const std::size_t end = line.find_first_not_of("0123456789", at + cycle.size());
    if (end != std::string::npos && end > at + cycle.size() && line[end] == ')') {
      line.replace(at, end - at, "(cycle");
    }
  }
  return line;
}

struct Plant {
  const char* module;
  // The schedules the explorer needs at most with kSeed.
  int within;
  // --timeout: what the plant's hang is waited for.
  int timeoutMs;
  // Part of the diagnosis.
  const char* diagnosis;
  int exitCode;
  bool inProcess;
};

void PrintTo(const Plant& plant, std::ostream* os) {
  *os << plant.module << (plant.inProcess ? " in process" : "");
}

class ExplorerFindsThePlant : public ::testing::TestWithParam<Plant> {};

TEST_P(ExplorerFindsThePlant, WithinItsSchedulesAndEveryReplayFailsTheSameWay) {
  const Plant& plant = GetParam();
  std::vector<std::string> args{"--module",  planted(plant.module),
                                "--explore", std::to_string(plant.within),
                                "--seed",    kSeed,
                                "--timeout", std::to_string(plant.timeoutMs),
                                "--quiet"};
  if (plant.inProcess) {
    args.emplace_back("--in-process");
  }
  const HostRun run = runHost(args);
  ASSERT_EQ(run.exitCode, plant.exitCode) << all(run);
  const FailureLine found = failureLine(run);
  ASSERT_GE(found.schedule, 0) << all(run);
  EXPECT_LT(found.schedule, plant.within);
  EXPECT_TRUE(contains(found.diagnosis, plant.diagnosis)) << found.line;
  ASSERT_FALSE(found.replay.empty()) << found.line;
  EXPECT_TRUE(contains(found.line, std::string("--explore 1 --seed ") + kSeed + ":" +
                                       std::to_string(found.schedule)))
      << found.line;

  std::string firstOutput;
  for (int replay = 0; replay < replays(); ++replay) {
    const HostRun again = runHost(found.replay);
    ASSERT_EQ(again.exitCode, plant.exitCode) << "replay " << replay << "\n" << all(again);
    EXPECT_EQ(withoutCycles(failureLine(again).line), withoutCycles(found.line))
        << "replay " << replay;
    if (replay == 0) {
      firstOutput = again.out;
    }
    EXPECT_EQ(again.out, firstOutput) << "replay " << replay;
  }
}

// With seed 5a3c they fail at schedules 16, 3, 5 and 0; each diagnosis is
// the contract check that catches it. The self-deadlock is a call that does
// not return within --timeout: a bound of a few seconds that a loaded machine
// does not reach otherwise, and that each of its runs waits for.
INSTANTIATE_TEST_SUITE_P(
    Planted, ExplorerFindsThePlant,
    ::testing::Values(Plant{"one_completion_slot", 50, 3000,
                            "the completion of start #2 (client 1 in state 3) ran twice", 1, false},
                      Plant{"plain_mutex_around_start", 20, 2000,
                            "performAction in state 3 did not return", 2, false},
                      Plant{"reset_completes_start", 20, 3000,
                            "ran before the action server reported start #2", 1, false},
                      Plant{"reset_completes_start", 20, 3000,
                            "ran before the action server reported start #2", 1, true},
                      Plant{"callback_after_release", 20, 3000,
                            "the module crashed with SIGABRT during teardown", 2, false}),
    [](const ::testing::TestParamInfo<Plant>& info) {
      return std::string(info.param.module) + (info.param.inProcess ? "_InProcess" : "");
    });

// The same schedule found in a worker and in the host's own process.
TEST(Explorer, FindsTheSameScheduleInAWorkerAndInProcess) {
  std::vector<long> schedules;
  for (const bool inProcess : {false, true}) {
    std::vector<std::string> args{
        "--module", planted("one_completion_slot"), "--explore", "50", "--seed", kSeed, "--quiet"};
    if (inProcess) {
      args.emplace_back("--in-process");
    }
    const HostRun run = runHost(args);
    schedules.push_back(failureLine(run).schedule);
  }
  EXPECT_EQ(schedules[0], schedules[1]);
  EXPECT_GE(schedules[0], 0);
}

#endif

struct Passing {
  // Empty: the real module.
  std::string module;
  // Empty: the built-in scenario.
  std::string scenario;
  int schedules;
};

void PrintTo(const Passing& p, std::ostream* os) {
  *os << (p.module.empty() ? "the module" : p.module) << " with "
      << (p.scenario.empty() ? "the built-in scenario" : p.scenario);
}

class ExplorerPasses : public ::testing::TestWithParam<Passing> {};

TEST_P(ExplorerPasses, EverySchedule) {
  std::vector<std::string> args{"--explore", std::to_string(GetParam().schedules), "--seed", kSeed,
                                "--quiet"};
  if (!GetParam().module.empty()) {
    args.insert(args.end(), {"--module", planted(GetParam().module)});
  }
  if (!GetParam().scenario.empty()) {
    args.push_back(GetParam().scenario);
  }
  const HostRun run = runHost(args);
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::string summary = onlyLine(run.out, "summary: ");
  EXPECT_TRUE(contains(summary, std::to_string(GetParam().schedules) + " cycles")) << summary;
  EXPECT_TRUE(contains(summary, "library unloaded; exit 0")) << summary;
  EXPECT_EQ(onlyLine(run.err, "jeq-host: schedule "), "(none)") << run.err;
}

// Each scenario file shipped, a few schedules each, and many of the
// built-in scenario, against the real module and the correct twin.
std::vector<Passing> passingRuns() {
  std::vector<Passing> runs{{"", "", 100}, {"none", "", 100}};
  for (const auto& entry : std::filesystem::directory_iterator(JEQ_HOST_SCENARIOS_DIR)) {
    if (entry.path().extension() == ".scn") {
      runs.push_back({"", entry.path().string(), 20});
      runs.push_back({"none", entry.path().string(), 20});
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Modules, ExplorerPasses, ::testing::ValuesIn(passingRuns()),
                         [](const ::testing::TestParamInfo<Passing>& info) {
                           std::string name =
                               (info.param.module.empty() ? std::string("Module")
                                                          : info.param.module) +
                               "_" +
                               (info.param.scenario.empty()
                                    ? std::string("builtin")
                                    : std::filesystem::path(info.param.scenario).stem().string());
                           for (char& c : name) {
                             c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

#if !defined(__SANITIZE_THREAD__)
// The scheduler's and the host's decisions of one schedule, from a
// timeline file, in order.
std::vector<std::string> decisionsOf(const std::string& timelinePath) {
  std::vector<std::string> decisions;
  for (const nlohmann::json& event : nlohmann::json::parse(readFile(timelinePath))) {
    if (event.value("ph", "") == "i" && event.contains("args") &&
        event["args"].contains("schedule")) {
      decisions.push_back(event["name"].get<std::string>());
    }
  }
  return decisions;
}

TEST(ExplorerReplay, TimelineShowsTheSameDecisionsEveryTime) {
  std::vector<std::string> first;
  for (int replay = 0; replay < 3; ++replay) {
    const std::string timeline = scratch().file("replay" + std::to_string(replay) + ".json");
    const HostRun run = runHost({"--explore", "1", "--seed", "5a3c:7", "--timeline", timeline});
    ASSERT_EQ(run.exitCode, 0) << all(run);
    const std::vector<std::string> decisions = decisionsOf(timeline);
    if (replay == 0) {
      first = decisions;
      continue;
    }
    EXPECT_EQ(decisions, first) << "replay " << replay;
  }
  const auto has = [&first](const std::string& part) {
    for (const std::string& decision : first) {
      if (contains(decision, part)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has("grant transition-server")) << ::testing::PrintToString(first);
  EXPECT_TRUE(has("start #1: ")) << ::testing::PrintToString(first);
}

#endif

// A drawn seed is printed, so that the run can be replayed.
TEST(Explorer, PrintsTheSeedItDrew) {
  const HostRun run = runHost({"--explore", "2"});
  ASSERT_EQ(run.exitCode, 0) << all(run);
  const std::string line = onlyLine(run.out, "exploring 2 schedules from seed ");
  ASSERT_NE(line, "(none)") << run.out;
  EXPECT_TRUE(contains(line, ":0")) << line;
}

#if defined(__SANITIZE_THREAD__)
// The race on a plain flag: ThreadSanitizer's report is the diagnosis. The
// scenario resets twenty times, each reset a chance for the stop's report to
// write the flag unordered with the transition's reads of it.
TEST(ExplorerUnderThreadSanitizer, FindsTheRaceOnAPlainFlag) {
  std::string resets;
  for (int i = 0; i < 20; ++i) {
    resets += "state 3\nstate 1\n";
  }
  const HostRun run =
      runHost({"--module", planted("plain_configured_flag"), "--explore", "100", "--seed", kSeed,
               "--timeout", "2000", "--quiet", writeScenario(resets, "resets.scn")});
  EXPECT_NE(run.exitCode, 0) << all(run);
  const FailureLine found = failureLine(run);
  EXPECT_GE(found.schedule, 0) << all(run);
  EXPECT_TRUE(contains(found.diagnosis, "ThreadSanitizer: data race")) << found.line;
}
#endif

}  // namespace
