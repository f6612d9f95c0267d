// Heap allocations that must not grow: none in evaluateState beyond what the
// trace library takes for the record, with tracing off and on, and a bounded
// number per configure round trip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configure_action.h"
#include "jeq/bench/alloc_counter.h"
#include "jeq/bench/road.h"
#include "jeq/test/module_peer.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/trace.h"
#include "trace/dus_trc.h"

namespace jeq::bench {
namespace {

using Mode = ReportingActionServer::Mode;

constexpr std::chrono::milliseconds kTimeout{10000};
constexpr int kCalls = 200;

// Allocations per round trip with a completion that fits boost::function's
// buffer: the notification, the notification's callback, and the
// LoggingAction with its reference count in one block.
constexpr std::size_t kSmallDoneRoundTrip = 3;
// With a completion that boost::function keeps on the heap: two more, one per
// copy of it: into the callback, and into the LoggingAction.
constexpr std::size_t kLargeDoneRoundTrip = 5;

std::size_t allocationsAt(const std::vector<AllocationRecord>& log, AllocationSite site) {
  std::size_t found = 0;
  for (const AllocationRecord& record : log) {
    found += record.site == site ? 1 : 0;
  }
  return found;
}

// Where a counting period's allocations happened, for failure messages.
std::string describeSites() {
  const std::vector<AllocationRecord> log = allocationLog();
  return "performAction " + std::to_string(allocationsAt(log, AllocationSite::kPerformAction)) +
         ", report " + std::to_string(allocationsAt(log, AllocationSite::kReport)) + ", enqueue " +
         std::to_string(allocationsAt(log, AllocationSite::kEnqueue)) + ", test's action server " +
         std::to_string(allocationsAt(log, AllocationSite::kActionServer)) + ", elsewhere " +
         std::to_string(allocationsAt(log, AllocationSite::kOther));
}

struct EvaluateCase {
  const char* name;
  int traceLevel;
  int state;
  bool configured;
  const char* word;  // in the trace line; nullptr when tracing is off
};

std::ostream& operator<<(std::ostream& out, const EvaluateCase& c) { return out << c.name; }

// One client, configured through an inline report when the case asks for it,
// with a sink that counts records and keeps the last one.
class EvaluateStateAllocations : public ::testing::TestWithParam<EvaluateCase> {
 protected:
  void SetUp() override {
    RoadOptions options;
    options.mode = Mode::kInline;
    road_ = std::make_unique<Road>(std::move(options));
    if (GetParam().configured) {
      road_->client().performAction(3, smallDone(completions_));
      ASSERT_TRUE(qel::dvcprx::jeq::ModulePeer::isConfigured(road_->client()));
      ASSERT_TRUE(waitForCompletions(completions_, 1, kTimeout));
    }
    qel::platform::setTraceSink([this](const qel::platform::TraceRecord& record) {
      ++records_;
      if (last_.message.empty()) {
        last_ = record;
      }
    });
    qel::platform::setTraceLevel(GetParam().traceLevel);
  }

  void TearDown() override {
    qel::platform::setTraceLevel(0);
    qel::platform::setTraceSink(nullptr);
    if (road_) {
      ASSERT_TRUE(road_->drain(kTimeout));
    }
    road_.reset();
  }

  // Allocations of `calls` evaluateState calls, after one call that lets the
  // trace library set up its per-thread storage.
  std::size_t countEvaluateState(int calls) {
    qel::dvcprx::jeq::ITransitionActionClient& client = road_->client();
    client.evaluateState(GetParam().state);
    startCounting();
    for (int i = 0; i < calls; ++i) {
      client.evaluateState(GetParam().state);
    }
    stopCounting();
    return countedAllocations();
  }

  // Allocations of the trace library alone for `calls` records like the last
  // one the sink saw.
  std::size_t countTraceLibrary(int calls) {
    const qel::platform::TraceRecord record = last_;
    dus_trc_msg("AConfigureActionClient has %s.", GetParam().word);
    startCounting();
    for (int i = 0; i < calls; ++i) {
      dus_trc_log(record.file.c_str(), record.line, record.function.c_str(),
                  record.component.c_str(),
                  dus_trc_msg("AConfigureActionClient has %s.", GetParam().word));
    }
    stopCounting();
    return countedAllocations();
  }

  std::unique_ptr<Road> road_;
  Completions completions_;
  // Written by the sink, which runs on the test's thread.
  int records_ = 0;
  qel::platform::TraceRecord last_;
};

TEST_P(EvaluateStateAllocations, AllocatesNothingOfItsOwn) {
  const EvaluateCase& c = GetParam();
  const std::size_t module = countEvaluateState(kCalls);
  if (c.word == nullptr) {
    EXPECT_EQ(records_, 0);
    EXPECT_EQ(module, 0U) << describeSites();
    return;
  }
  // The trace line was written on every call, with the expected word, so
  // the count covers the traced path.
  ASSERT_EQ(records_, kCalls + 1);
  ASSERT_EQ(last_.message, std::string("AConfigureActionClient has ") + c.word + ".");
  const std::size_t library = countTraceLibrary(kCalls);
  EXPECT_EQ(module, library) << "evaluateState allocated " << module << " blocks in " << kCalls
                             << " calls where the trace library alone takes " << library;
}

INSTANTIATE_TEST_SUITE_P(
    TraceOffAndOn, EvaluateStateAllocations,
    ::testing::Values(EvaluateCase{"OffSomethingToDo", 0, 3, false, nullptr},
                      EvaluateCase{"OffConfigured", 0, 3, true, nullptr},
                      EvaluateCase{"OffOtherState", 0, 7, false, nullptr},
                      EvaluateCase{"OnSomethingToDo", 2, 3, false, "SOMETHING_TO_DO"},
                      EvaluateCase{"OnConfigured", 2, 3, true, "NOTHING_TO_DO"},
                      EvaluateCase{"OnOtherState", 2, -1, false, "NOTHING_TO_DO"}),
    [](const ::testing::TestParamInfo<EvaluateCase>& info) { return info.param.name; });

struct RoundTripCase {
  const char* name;
  Mode mode;
  bool largeDone;
  std::size_t bound;  // allocations per round trip
};

std::ostream& operator<<(std::ostream& out, const RoundTripCase& c) { return out << c.name; }

class RoundTripAllocations : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripAllocations, StaysWithinTheBound) {
  const RoundTripCase& c = GetParam();
  RoadOptions options;
  options.mode = c.mode;
  options.factory = siteMarkingFactory(qel::platform::threadedObjectFactory());
  Road road(std::move(options));
  const auto completions = std::make_shared<Completions>();
  const boost::function<void()> done =
      c.largeDone ? largeDone(completions) : smallDone(*completions);
  std::uint64_t target = 0;
  // Lets the active object's queue reach its working capacity.
  for (int i = 0; i < 16; ++i) {
    road.client().performAction(3, done);
    ASSERT_TRUE(waitForCompletions(*completions, ++target, kTimeout));
  }
  ASSERT_TRUE(road.drain(kTimeout));

  startCounting();
  for (int i = 0; i < kCalls; ++i) {
    {
      const SiteScope scope(AllocationSite::kPerformAction);
      road.client().performAction(3, done);
    }
    ASSERT_TRUE(waitForCompletions(*completions, ++target, kTimeout)) << "round trip " << i;
  }
  // The active object's work after the last completion belongs to the count.
  ASSERT_TRUE(waitForReleasedActions(kTimeout));
  stopCounting();

  EXPECT_TRUE(qel::dvcprx::jeq::ModulePeer::isConfigured(road.client()));
  EXPECT_EQ(allocationsAt(allocationLog(), AllocationSite::kActionServer), 0U)
      << "the test's action server allocated; the count would not be the module's";
  EXPECT_LE(countedAllocations(), c.bound * kCalls)
      << kCalls << " round trips allocated " << countedAllocations() << " blocks, more than "
      << c.bound << " each (" << describeSites() << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Completions, RoundTripAllocations,
    ::testing::Values(
        RoundTripCase{"ReporterThreadSmallDone", Mode::kReporterThread, false, kSmallDoneRoundTrip},
        RoundTripCase{"SleepingReporterSmallDone", Mode::kSleepingReporter, false,
                      kSmallDoneRoundTrip},
        RoundTripCase{"InlineReportSmallDone", Mode::kInline, false, kSmallDoneRoundTrip},
        RoundTripCase{"ReporterThreadLargeDone", Mode::kReporterThread, true, kLargeDoneRoundTrip}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// The hook itself: every form of operator new is counted, with its bytes, on
// every thread, and only while counting is on.
struct alignas(64) OverAligned {
  unsigned char bytes[64];
};

// Keeps the compiler from removing a new and its delete as a pair.
void* volatile gEscaped = nullptr;

void allocateEachForm() {
  gEscaped = new int(1);
  delete static_cast<int*>(gEscaped);
  gEscaped = new int[4];
  delete[] static_cast<int*>(gEscaped);
  gEscaped = new (std::nothrow) int(2);
  delete static_cast<int*>(gEscaped);
  gEscaped = new OverAligned;
  delete static_cast<OverAligned*>(gEscaped);
}

constexpr std::size_t kFormsAllocations = 4;
constexpr std::size_t kFormsBytes =
    sizeof(int) + 4 * sizeof(int) + sizeof(int) + sizeof(OverAligned);

TEST(AllocationHook, CountsEveryFormOnEveryThreadOnlyWhileCounting) {
  std::atomic<bool> go{false};
  std::thread other([&go] {
    while (!go.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    allocateEachForm();
  });
  allocateEachForm();
  startCounting();
  allocateEachForm();
  go.store(true, std::memory_order_release);
  other.join();
  stopCounting();
  allocateEachForm();
  EXPECT_EQ(countedAllocations(), 2 * kFormsAllocations);
  EXPECT_EQ(countedBytes(), 2 * kFormsBytes);
  EXPECT_EQ(allocationLog().size(), 2 * kFormsAllocations);
}

}  // namespace
}  // namespace jeq::bench
