// Runs a fixed number of evaluateState calls and configure round trips for
// valgrind --tool=callgrind, one callgrind dump per section, and prints one
// line "section <name> <calls>" per section so that scripts/callgrind.sh can
// turn each dump's total into instructions per call.
//
// Everything runs on the main thread: reports are made inside start, and the
// client's active object runs its actions only when the driver tells it to,
// so every run executes the same instructions.
#include <valgrind/callgrind.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>

#include "floor_client.h"
#include "jeq/bench/road.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/trace.h"

namespace jeq::bench {
namespace {

using qel::dvcprx::jeq::ITransitionActionClient;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;

constexpr int kEvaluateCalls = 100000;
constexpr int kTracedCalls = 10000;
constexpr int kRoundTrips = 10000;
constexpr int kWarmUp = 100;

// Hides `pointer` from the optimiser.
template <typename T>
void escape(T* pointer) {
  asm volatile("" : : "g"(pointer) : "memory");
}

// An active object without a thread: enqueue keeps the action, runAll runs
// what is kept, on the caller's thread. Holds up to kCapacity actions.
class ManualActiveObject final : public IActiveObject {
 public:
  static constexpr std::size_t kCapacity = 64;

  void enqueue(std::shared_ptr<IAction> action) override {
    ring_[(head_ + size_) % kCapacity] = std::move(action);
    ++size_;
  }

  void runAll() {
    while (size_ > 0) {
      std::shared_ptr<IAction> action = std::move(ring_[head_]);
      head_ = (head_ + 1) % kCapacity;
      --size_;
      action->execute();
    }
  }

 private:
  std::array<std::shared_ptr<IAction>, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class ManualFactory final : public qel::iface::ao::IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject() override {
    last = std::make_shared<ManualActiveObject>();
    return last;
  }
  // The object made last.
  std::shared_ptr<ManualActiveObject> last;
};

void discardRecord(const qel::platform::TraceRecord& record) { escape(&record); }

void evaluateSection(const char* name, ITransitionActionClient* client, int calls) {
  escape(client);
  for (int i = 0; i < kWarmUp; ++i) {
    client->evaluateState(3);
  }
  CALLGRIND_ZERO_STATS;
  for (int i = 0; i < calls; ++i) {
    const bool verdict = client->evaluateState(3);
    escape(&verdict);
  }
  CALLGRIND_DUMP_STATS_AT(name);
  std::printf("section %s %d\n", name, calls);
}

void evaluateSections(int level, const char* moduleName, const char* floorName, int calls,
                      const std::shared_ptr<ITransitionActionClient>& floor) {
  qel::platform::setObjectFactory(std::make_shared<ManualFactory>());
  qel::platform::setTraceSink(discardRecord);
  qel::platform::setTraceLevel(level);
  const std::shared_ptr<ITransitionActionClient> module = makeConfigureClient();
  evaluateSection(moduleName, module.get(), calls);
  evaluateSection(floorName, floor.get(), calls);
  qel::platform::setTraceLevel(0);
  qel::platform::setTraceSink(nullptr);
  qel::platform::setObjectFactory(nullptr);
}

// Answers false when a completion went missing.
bool roundTripSection(const char* name, bool large) {
  auto factory = std::make_shared<ManualFactory>();
  RoadOptions options;
  options.mode = ReportingActionServer::Mode::kInline;
  options.factory = factory;
  options.probeWorker = false;
  Road road(std::move(options));
  ManualActiveObject& worker = *factory->last;
  const auto completions = std::make_shared<Completions>();
  const boost::function<void()> done = large ? largeDone(completions) : smallDone(*completions);
  for (int i = 0; i < kWarmUp; ++i) {
    road.client().performAction(3, done);
    worker.runAll();
  }
  CALLGRIND_ZERO_STATS;
  for (int i = 0; i < kRoundTrips; ++i) {
    road.client().performAction(3, done);
    worker.runAll();
  }
  CALLGRIND_DUMP_STATS_AT(name);
  std::printf("section %s %d\n", name, kRoundTrips);
  return completions->count.load() == std::uint64_t{kWarmUp} + kRoundTrips;
}

}  // namespace
}  // namespace jeq::bench

int main() {
  using jeq::bench::evaluateSections;
  using jeq::bench::roundTripSection;
  evaluateSections(0, "evaluate_off_module", "evaluate_off_floor", jeq::bench::kEvaluateCalls,
                   jeq::bench::makeFloorClient());
  evaluateSections(2, "evaluate_on_module", "evaluate_on_floor", jeq::bench::kTracedCalls,
                   jeq::bench::makeTracingFloorClient(jeq::bench::discardRecord));
  const bool complete = roundTripSection("round_trip_small_done", false) &&
                        roundTripSection("round_trip_large_done", true);
  if (!complete) {
    std::fprintf(stderr,
                 "jeq_callgrind_driver: a completion did not run; the round trip is broken, run "
                 "the module's tests\n");
    return 1;
  }
  return 0;
}
