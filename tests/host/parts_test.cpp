// The host's small parts on their own: the cycle comparison, the
// interruption, the choice of the default module, and the streamed timeline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cycle_comparison.h"
#include "interrupt.h"
#include "module_library.h"
#include "scratch_dir.h"
#include "timeline.h"

namespace jeq::host {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs cycles of `lines` through a comparison; answers each cycle's verdict.
std::vector<std::string> compare(const std::vector<std::vector<std::string>>& cycles) {
  CycleComparison comparison(true);
  std::vector<std::string> verdicts;
  for (std::size_t n = 0; n < cycles.size(); ++n) {
    comparison.beginCycle(static_cast<int>(n) + 1);
    for (const std::string& line : cycles[n]) {
      comparison.add(line);
    }
    verdicts.push_back(comparison.endCycle());
  }
  return verdicts;
}

std::string difference(int cycle, const std::string& is, const std::string& was) {
  return "cycle " + std::to_string(cycle) + " differs from cycle 1: \"" + is +
         "\" where cycle 1 had \"" + was + "\"; every cycle must give the same results";
}

TEST(CycleComparison, NamesTheFirstDifferenceOfEachLaterCycle) {
  EXPECT_EQ(
      compare({{"a", "b"}, {"a", "b"}, {"a", "x", "y"}, {"a"}, {"a", "b", "c"}}),
      (std::vector<std::string>{"", "", difference(3, "x", "b"), difference(4, "(nothing)", "b"),
                                difference(5, "c", "(nothing)")}));
}

TEST(Interruption, EndsAPauseAtOnceAndKeepsTheFirstSignal) {
  Interruption interruption;
  EXPECT_FALSE(interruption.sleepFor(std::chrono::milliseconds(1)));
  std::thread signaller([&interruption] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(interruption.request(15));
  });
  EXPECT_TRUE(interruption.sleepFor(std::chrono::hours(1)));
  signaller.join();
  EXPECT_FALSE(interruption.request(2));
  EXPECT_EQ(interruption.signal(), 15);
}

TEST(DefaultModulePath, FallsBackToTheInstalledModuleWhenTheBuildTreeHasNone) {
  const testing::ScratchDir scratch;
  std::filesystem::create_directories(scratch.file("bin"));
  std::filesystem::create_directories(scratch.file("lib/jeq/modules"));
  const std::string installed = scratch.write("lib/jeq/modules/libm.so", "");
  const std::string bin = scratch.file("bin");
  EXPECT_EQ(pickModulePath(bin, "../build/libm.so", "../lib/jeq/modules/libm.so"), installed);
  const std::string built = scratch.write("built.so", "");
  EXPECT_EQ(pickModulePath(bin, "../built.so", "../lib/jeq/modules/libm.so"), built);
}

TEST(Timeline, WritesNothingUnlessOpened) {
  Timeline timeline;
  EXPECT_FALSE(timeline.enabled());
  timeline.instant(ThreadRole::lifecycle, "x", Timeline::Clock::now());
  EXPECT_EQ(timeline.close(), "");
}

TEST(Timeline, StreamsValidJsonWithBadUtf8Replaced) {
  const testing::ScratchDir scratch;
  const std::string path = scratch.file("t.json");
  Timeline timeline;
  ASSERT_EQ(timeline.open(path), "");
  const auto now = Timeline::Clock::now();
  timeline.instant(ThreadRole::lifecycle, "failure", now, {{"message", "bad \xff name"}});
  timeline.complete(ThreadRole::reporting, "serverDone start #1", now, now);
  timeline.flush();
  EXPECT_NE(readFile(path).find("serverDone start #1"), std::string::npos)
      << "the events were not written as they came";
  ASSERT_EQ(timeline.close(), "");
  const nlohmann::json trace = nlohmann::json::parse(readFile(path));
  const nlohmann::json& events = trace.at("traceEvents");
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[events.size() - 2].at("args").at("message"), "bad \xEF\xBF\xBD name");
  EXPECT_EQ(events.back().at("ph"), "X");
}

TEST(Timeline, NamesTheSystemsReason) {
  const testing::ScratchDir scratch;
  Timeline timeline;
  EXPECT_EQ(timeline.open(scratch.path()), "Is a directory");
  EXPECT_EQ(timeline.open(scratch.file("missing/t.json")), "No such file or directory");
  ASSERT_EQ(timeline.open("/dev/full"), "");
  timeline.instant(ThreadRole::lifecycle, "x", Timeline::Clock::now());
  EXPECT_EQ(timeline.close(), "No space left on device");
}

}  // namespace
}  // namespace jeq::host
