// The benchmark suite of the configure transition action.
//
// evaluateState with tracing off and on against a floor client, evaluateState
// from several threads while another thread flips the client's flag through
// reports, the configure road (performAction, a report on the action server's
// thread, the completion on the client's active object, the caller woken)
// with the platform's active object and with two common hand-offs in its
// place, the floor under the worker-asleep round trip (waking a sleeping
// thread and its reply, nothing else), and the heap allocations of each,
// split by who allocates on the road.
//
// With JEQ_BENCH_SAMPLES set to a folder, each round-trip latency benchmark
// appends every trip's latency in microseconds, one a line, to
// <folder>/<worker>_<awake|asleep>.txt (the floor to floor_asleep.txt), for
// scripts/bench.sh's picture of the distributions.
//
// Allocations are counted by the replaced operator new of alloc_counter.cpp
// and reported through Google Benchmark's MemoryManager, but only inside the
// timed loop (MeasuredLoop), so that the set-up of a benchmark does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "baseline_active_objects.h"
#include "configure_action.h"
#include "floor_client.h"
#include "logging_action.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/trace.h"
#include "server_done_notification.h"
#include "support/alloc_counter.h"
#include "support/road.h"
#include "trace/dus_trc.h"
#include "wake_floor.h"

namespace jeq::bench {
namespace {

using qel::dvcprx::jeq::ITransitionActionClient;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCompletionTimeout{5000};

// Set while Google Benchmark's memory run of a benchmark is in progress.
std::atomic<bool> gMemoryRun{false};
// Allocations counted by the MeasuredLoop of the current memory run.
std::atomic<std::int64_t> gLoopAllocations{0};
std::atomic<std::int64_t> gLoopBytes{0};

// Google Benchmark's hook for its memory run: reports what the benchmark's
// MeasuredLoop counted. Start and Stop run on the benchmark's main thread.
class CountingMemoryManager final : public benchmark::MemoryManager {
 public:
  void Start() override {
    gLoopAllocations.store(0);
    gLoopBytes.store(0);
    gMemoryRun.store(true);
  }
  void Stop(Result* result) override { Stop(*result); }
  void Stop(Result& result) override {
    gMemoryRun.store(false);
    result.num_allocs = gLoopAllocations.load();
    result.total_allocated_bytes = gLoopBytes.load();
    result.max_bytes_used = 0;
  }
};

// Counts the allocations of the timed loop: from construction to finish(),
// always when `always` is set, otherwise only in a memory run.
class MeasuredLoop {
 public:
  explicit MeasuredLoop(bool always = false) : active_(always || gMemoryRun.load()) {
    if (active_) {
      startCounting();
    }
  }
  ~MeasuredLoop() { finish(); }
  MeasuredLoop(const MeasuredLoop&) = delete;
  MeasuredLoop& operator=(const MeasuredLoop&) = delete;

  // Stops counting and hands the count to the memory manager.
  void finish() {
    if (!active_) {
      return;
    }
    active_ = false;
    stopCounting();
    gLoopAllocations.store(static_cast<std::int64_t>(countedAllocations()));
    gLoopBytes.store(static_cast<std::int64_t>(countedBytes()));
  }

 private:
  bool active_;
};

// Pins the calling thread for the scope and restores its mask afterwards.
class Pinned {
 public:
  explicit Pinned(int cpu) {
    saved_ = pthread_getaffinity_np(pthread_self(), sizeof mask_, &mask_) == 0;
    pinCurrentThread(cpu);
  }
  ~Pinned() {
    if (saved_) {
      pthread_setaffinity_np(pthread_self(), sizeof mask_, &mask_);
    }
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t mask_{};
  bool saved_ = false;
};

// CPUs of the road: caller, reporter, worker, taken from the affinity mask.
// With fewer than four the road reports inline (see roadOptions), so only the
// caller and the worker need a CPU: each gets one of its own when there are
// two, so that a worker that spins after its action never holds up the
// caller's look at the completion. Unpinned on a single CPU.
struct RoadCpus {
  int caller = -1;
  int reporter = -1;
  int worker = -1;
};

RoadCpus roadCpus() {
  const int cpus = usableCpus();
  if (cpus >= 4) {
    return {allowedCpu(1), allowedCpu(2), allowedCpu(3)};
  }
  if (cpus >= 2) {
    return {allowedCpu(0), -1, allowedCpu(1)};
  }
  return {};
}

int singleCpu() { return usableCpus() < 2 ? -1 : allowedCpu(1); }

void discardRecord(const qel::platform::TraceRecord& record) { benchmark::DoNotOptimize(&record); }

// Sets the trace level and sink for the scope; restores level 0 and the
// standard-error sink afterwards.
class Tracing {
 public:
  explicit Tracing(int level) {
    qel::platform::setTraceSink(discardRecord);
    qel::platform::setTraceLevel(level);
  }
  ~Tracing() {
    qel::platform::setTraceLevel(0);
    qel::platform::setTraceSink(nullptr);
  }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;
};

enum class ClientKind { kModule, kFloor, kTracingFloor };

std::shared_ptr<ITransitionActionClient> makeClient(ClientKind kind) {
  switch (kind) {
    case ClientKind::kFloor:
      return makeFloorClient();
    case ClientKind::kTracingFloor:
      return makeTracingFloorClient(discardRecord);
    case ClientKind::kModule:
      break;
  }
  return makeConfigureClient();
}

void evaluateLoop(benchmark::State& state, ITransitionActionClient* client) {
  // Hides the client's dynamic type from the optimiser.
  benchmark::DoNotOptimize(client);
  int code = 3;
  MeasuredLoop measured;
  for (auto _ : state) {
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(client->evaluateState(code));
  }
  measured.finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateStateOff(benchmark::State& state, ClientKind kind) {
  const Pinned pinned(singleCpu());
  const Tracing tracing(0);
  const std::shared_ptr<ITransitionActionClient> client = makeClient(kind);
  evaluateLoop(state, client.get());
}

void BM_EvaluateStateOn(benchmark::State& state, ClientKind kind) {
  const Pinned pinned(singleCpu());
  const Tracing tracing(2);
  const std::shared_ptr<ITransitionActionClient> client = makeClient(kind);
  evaluateLoop(state, client.get());
}

// The record that evaluateState(3) writes on an unconfigured client.
qel::platform::TraceRecord recordOfEvaluateState() {
  qel::platform::TraceRecord captured;
  qel::platform::setTraceSink(
      [&captured](const qel::platform::TraceRecord& record) { captured = record; });
  qel::platform::setTraceLevel(2);
  makeConfigureClient()->evaluateState(3);
  qel::platform::setTraceLevel(0);
  qel::platform::setTraceSink(nullptr);
  return captured;
}

// What the trace library alone costs for evaluateState's record: the same
// dus_trc_msg and dus_trc_log calls, made directly. A client stays alive
// meanwhile, so that the process has as many threads as in
// BM_EvaluateStateOn/module (the C library's allocator is faster in a
// process with one thread).
void BM_TraceLibraryOnly(benchmark::State& state) {
  const Pinned pinned(singleCpu());
  const qel::platform::TraceRecord record = recordOfEvaluateState();
  const std::shared_ptr<ITransitionActionClient> client = makeConfigureClient();
  const Tracing tracing(2);
  MeasuredLoop measured;
  for (auto _ : state) {
    if (trace_enabled(2) != 0) {
      const char* message = dus_trc_msg("AConfigureActionClient has %s.", "SOMETHING_TO_DO");
      benchmark::DoNotOptimize(dus_trc_log(record.file.c_str(), record.line,
                                           record.function.c_str(), record.component.c_str(),
                                           message));
    }
  }
  measured.finish();
  state.SetItemsProcessed(state.iterations());
}

// One client shared by the reader threads, and the thread that flips its
// flag: a configure request and a stop request, both reported inline, then a
// short pause.
struct FlippedClient {
  std::unique_ptr<Road> road;
  Completions completions;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flips{0};
  std::thread flipper;
};

// Created by startFlipping, destroyed by stopFlipping; the benchmark's
// threads only read through it in between.
FlippedClient* gFlipped = nullptr;

void startFlipping(const benchmark::State& /*state*/) {
  const int cpus = usableCpus();
  auto* flipped = new FlippedClient;
  RoadOptions options;
  options.mode = ReportingActionServer::Mode::kInline;
  options.workerCpu = cpus >= 4 ? allowedCpu(cpus - 2) : -1;
  flipped->road = std::make_unique<Road>(std::move(options));
  flipped->flipper = std::thread([flipped, cpu = cpus >= 4 ? allowedCpu(cpus - 1) : -1] {
    pinCurrentThread(cpu);
    qel::dvcprx::jeq::AConfigureActionClient& client = flipped->road->client();
    const boost::function<void()> done = smallDone(flipped->completions);
    while (!flipped->stop.load(std::memory_order_acquire)) {
      client.performAction(3, done);
      client.stateChanged(1);
      flipped->flips.fetch_add(2, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  gFlipped = flipped;
}

void stopFlipping(const benchmark::State& /*state*/) {
  gFlipped->stop.store(true, std::memory_order_release);
  gFlipped->flipper.join();
  gFlipped->road->drain(kCompletionTimeout);
  delete gFlipped;
  gFlipped = nullptr;
}

void BM_EvaluateStateThreads(benchmark::State& state) {
  const Pinned pinned(usableCpus() >= 4 ? allowedCpu(state.thread_index()) : -1);
  ITransitionActionClient* client = &gFlipped->road->client();
  benchmark::DoNotOptimize(client);
  const std::uint64_t flipsBefore = gFlipped->flips.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->evaluateState(3));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto flips = gFlipped->flips.load(std::memory_order_relaxed) - flipsBefore;
    state.counters["flips_per_s"] =
        benchmark::Counter(static_cast<double>(flips), benchmark::Counter::kIsRate);
    state.counters["usable_cpus"] = usableCpus();
  }
}

enum class Worker { kOurs, kAsio, kCondvar };
enum class Wake { kAwake, kAsleep };

// Long enough for every worker to have gone to sleep (the platform's spins
// for tens of microseconds).
constexpr std::chrono::milliseconds kIdleGap{2};
constexpr std::chrono::milliseconds kLongIdle{50};
constexpr int kBatch = 64;

std::shared_ptr<qel::iface::ao::IObjectFactory> factoryFor(Worker worker) {
  switch (worker) {
    case Worker::kAsio:
      return asioObjectFactory();
    case Worker::kCondvar:
      return condvarObjectFactory();
    case Worker::kOurs:
      break;
  }
  return nullptr;
}

// Whether the road's action server reports from a polling thread of its own.
// Only with a CPU for each of the road's threads: on fewer, the polling
// reporter would take the CPU that a woken worker needs, and every round trip
// would measure the scheduler instead of the hand-off. Inline, the caller
// reports inside start, and the round trip wakes one thread, as the floor does.
bool reporterThread() { return usableCpus() >= 4; }

RoadOptions roadOptions(std::shared_ptr<qel::iface::ao::IObjectFactory> factory) {
  const RoadCpus cpus = roadCpus();
  RoadOptions options;
  options.mode = reporterThread() ? ReportingActionServer::Mode::kReporterThread
                                  : ReportingActionServer::Mode::kInline;
  options.factory = std::move(factory);
  options.reporterCpu = cpus.reporter;
  options.workerCpu = cpus.worker;
  return options;
}

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  const std::size_t index = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

double share(std::chrono::nanoseconds part, std::chrono::nanoseconds whole) {
  return whole.count() == 0
             ? 0
             : 100.0 * static_cast<double>(part.count()) / static_cast<double>(whole.count());
}

const char* workerName(Worker worker) {
  switch (worker) {
    case Worker::kOurs:
      return "ours";
    case Worker::kAsio:
      return "asio";
    case Worker::kCondvar:
      return "condvar";
  }
  return "unknown";
}

// Appends `micros` to <JEQ_BENCH_SAMPLES>/<label>.txt if the folder is set;
// not in the memory manager's extra run.
void writeSamples(const std::string& label, const std::vector<double>& micros) {
  if (gMemoryRun.load()) {
    return;
  }
  // Read on the benchmark's main thread only.
  const char* folder = std::getenv("JEQ_BENCH_SAMPLES");  // NOLINT(concurrency-mt-unsafe)
  if (folder == nullptr || *folder == '\0') {
    return;
  }
  std::ofstream out(std::string(folder) + "/" + label + ".txt", std::ios::app);
  for (const double value : micros) {
    out << value << '\n';
  }
}

// The latency counters of one run, and its samples for the picture.
void reportLatencies(benchmark::State& state, const std::string& label,
                     std::vector<double>& micros) {
  writeSamples(label, micros);
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["usable_cpus"] = usableCpus();
  state.counters["reporter_thread"] = reporterThread() ? 1 : 0;
}

// One round trip per iteration, timed from the performAction call until the
// caller sees the completion. Asleep: the caller then idles for kIdleGap, so
// that the next request finds the worker asleep.
void BM_RoundTripLatency(benchmark::State& state, Worker worker, Wake wake) {
  const Pinned pinned(roadCpus().caller);
  Road road(roadOptions(factoryFor(worker)));
  Completions completions;
  const boost::function<void()> done = smallDone(completions);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::chrono::nanoseconds idleCpu{0};
  std::chrono::nanoseconds idleWall{0};
  std::uint64_t target = 0;
  MeasuredLoop measured;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    road.client().performAction(3, done);
    if (!waitForCompletions(completions, ++target, kCompletionTimeout)) {
      state.SkipWithError("a completion did not run within 5 s; the active object is stuck");
      break;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    if (wake == Wake::kAsleep) {
      const std::chrono::nanoseconds cpuBefore = cpuTime(road.workerClock());
      const Clock::time_point idleBegin = Clock::now();
      std::this_thread::sleep_for(kIdleGap);
      idleWall += Clock::now() - idleBegin;
      idleCpu += cpuTime(road.workerClock()) - cpuBefore;
    }
  }
  measured.finish();
  reportLatencies(state,
                  std::string(workerName(worker)) + (wake == Wake::kAsleep ? "_asleep" : "_awake"),
                  micros);
  if (wake == Wake::kAsleep) {
    state.counters["idle_cpu_pct"] = share(idleCpu, idleWall);
    const std::chrono::nanoseconds cpuBefore = cpuTime(road.workerClock());
    const Clock::time_point idleBegin = Clock::now();
    std::this_thread::sleep_for(kLongIdle);
    const auto wall = Clock::now() - idleBegin;
    state.counters["long_idle_cpu_pct"] = share(cpuTime(road.workerClock()) - cpuBefore, wall);
  }
}

// The floor of the worker-asleep round trip: wake a thread that sleeps on a
// condition variable and poll for its reply, with the caller and the thread
// on the CPUs of the road's caller and worker, and the same idle gap.
void BM_WakeFloor(benchmark::State& state) {
  const RoadCpus cpus = roadCpus();
  const Pinned pinned(cpus.caller);
  WakeFloor floor(cpus.worker);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    if (!floor.roundTrip(kCompletionTimeout)) {
      state.SkipWithError("the woken thread did not reply within 5 s");
      break;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    std::this_thread::sleep_for(kIdleGap);
  }
  reportLatencies(state, "floor_asleep", micros);
}

// kBatch requests in a row, then a wait for all their completions.
void BM_RoundTripThroughput(benchmark::State& state, Worker worker) {
  const Pinned pinned(roadCpus().caller);
  Road road(roadOptions(factoryFor(worker)));
  Completions completions;
  const boost::function<void()> done = smallDone(completions);
  std::uint64_t target = 0;
  MeasuredLoop measured;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      road.client().performAction(3, done);
    }
    target += kBatch;
    if (!waitForCompletions(completions, target, kCompletionTimeout)) {
      state.SkipWithError("a completion did not run within 5 s; the active object is stuck");
      break;
    }
  }
  measured.finish();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["requests_per_iter"] = kBatch;
}

enum class DoneSize { kSmall, kLarge };

// Sizes of the blocks that the road's allocations can be told apart by.
struct BlockSizes {
  std::size_t notification = 0;    // make_shared<ServerDoneNotification>
  std::size_t loggingAction = 0;   // new LoggingAction
  std::size_t plainCount = 0;      // the count of a shared_ptr made from a pointer
  std::size_t loggingInPlace = 0;  // make_shared<LoggingAction>
  std::size_t largeDone = 0;       // one copy of the large completion
};

template <typename Work>
std::vector<AllocationRecord> allocationsOf(Work work) {
  startCounting();
  work();
  stopCounting();
  return allocationLog();
}

std::size_t onlySize(const std::vector<AllocationRecord>& log) {
  return log.size() == 1 ? log[0].size : 0;
}

BlockSizes measureBlockSizes() {
  Completions completions;
  const boost::function<void()> small = smallDone(completions);
  BlockSizes sizes;
  std::shared_ptr<void> keep;
  sizes.notification = onlySize(
      allocationsOf([&] { keep = std::make_shared<qel::dvcprx::jeq::ServerDoneNotification>(); }));
  const std::vector<AllocationRecord> plain = allocationsOf([&] {
    keep = std::shared_ptr<qel::iface::ao::IAction>(new qel::service::LoggingAction(small));
  });
  if (plain.size() == 2) {
    sizes.loggingAction = plain[0].size;
    sizes.plainCount = plain[1].size;
  }
  sizes.loggingInPlace =
      onlySize(allocationsOf([&] { keep = std::make_shared<qel::service::LoggingAction>(small); }));
  const auto shared = std::make_shared<Completions>();
  boost::function<void()> large;
  sizes.largeDone = onlySize(allocationsOf([&] { large = largeDone(shared); }));
  return sizes;
}

bool distinct(const BlockSizes& s) {
  std::vector<std::size_t> all = {s.notification, s.loggingAction, s.plainCount, s.loggingInPlace,
                                  s.largeDone};
  std::sort(all.begin(), all.end());
  return all.front() != 0 && std::adjacent_find(all.begin(), all.end()) == all.end();
}

struct SiteCounts {
  double notification = 0;
  double callback = 0;
  double doneCopies = 0;
  double loggingAction = 0;
  double count = 0;
  double queue = 0;
  double harness = 0;
  double other = 0;
};

// Attributes each allocation by the part of the road it happened in and, in
// performAction and in the report, by its size.
SiteCounts classify(const std::vector<AllocationRecord>& log, const BlockSizes& sizes) {
  SiteCounts counts;
  for (const AllocationRecord& record : log) {
    switch (record.site) {
      case AllocationSite::kPerformAction:
        if (record.size == sizes.notification) {
          ++counts.notification;
        } else if (record.size == sizes.largeDone) {
          ++counts.doneCopies;
        } else {
          ++counts.callback;
        }
        break;
      case AllocationSite::kReport:
        if (record.size == sizes.loggingAction || record.size == sizes.loggingInPlace) {
          ++counts.loggingAction;
        } else if (record.size == sizes.plainCount) {
          ++counts.count;
        } else if (record.size == sizes.largeDone) {
          ++counts.doneCopies;
        } else {
          ++counts.other;
        }
        break;
      case AllocationSite::kEnqueue:
        ++counts.queue;
        break;
      case AllocationSite::kActionServer:
        ++counts.harness;
        break;
      case AllocationSite::kOther:
        ++counts.other;
        break;
    }
  }
  return counts;
}

// Round trips on the platform's active object, with every allocation
// attributed; the counters are allocations per round trip.
void BM_RoundTripAllocationSites(benchmark::State& state, DoneSize doneSize) {
  const BlockSizes sizes = measureBlockSizes();
  if (!distinct(sizes)) {
    state.SkipWithError("the road's blocks cannot be told apart by size on this library");
    return;
  }
  const Pinned pinned(roadCpus().caller);
  Road road(roadOptions(siteMarkingFactory(qel::platform::threadedObjectFactory())));
  const auto completions = std::make_shared<Completions>();
  const boost::function<void()> done =
      doneSize == DoneSize::kSmall ? smallDone(*completions) : largeDone(completions);
  std::uint64_t target = 0;
  // Lets the queues reach their working capacity.
  for (int i = 0; i < kBatch; ++i) {
    road.client().performAction(3, done);
  }
  target += kBatch;
  if (!waitForCompletions(*completions, target, kCompletionTimeout)) {
    state.SkipWithError("a completion did not run within 5 s; the active object is stuck");
    return;
  }
  MeasuredLoop measured(true);
  for (auto _ : state) {
    {
      const SiteScope scope(AllocationSite::kPerformAction);
      road.client().performAction(3, done);
    }
    if (!waitForCompletions(*completions, ++target, kCompletionTimeout)) {
      state.SkipWithError("a completion did not run within 5 s; the active object is stuck");
      break;
    }
  }
  waitForReleasedActions(kCompletionTimeout);
  measured.finish();
  const SiteCounts counts = classify(allocationLog(), sizes);
  const auto perTrip = [](double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
  };
  state.counters["notification"] = perTrip(counts.notification);
  state.counters["callback"] = perTrip(counts.callback);
  state.counters["done_copies"] = perTrip(counts.doneCopies);
  state.counters["logging_action"] = perTrip(counts.loggingAction);
  state.counters["count_block"] = perTrip(counts.count);
  state.counters["queue"] = perTrip(counts.queue);
  state.counters["harness"] = perTrip(counts.harness);
  state.counters["other"] = perTrip(counts.other);
  state.counters["total"] = perTrip(static_cast<double>(countedAllocations()));
}

constexpr double kMinTime = 0.2;
constexpr int kAwakeTrips = 20000;
constexpr int kAsleepTrips = 300;
constexpr int kSiteTrips = 2000;

// The two closest figures of the suite get the longest runs.
constexpr double kFloorMinTime = 0.5;

BENCHMARK_CAPTURE(BM_EvaluateStateOff, module, ClientKind::kModule)->MinTime(kFloorMinTime);
BENCHMARK_CAPTURE(BM_EvaluateStateOff, floor, ClientKind::kFloor)->MinTime(kFloorMinTime);
BENCHMARK_CAPTURE(BM_EvaluateStateOn, module, ClientKind::kModule)->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_EvaluateStateOn, floor, ClientKind::kTracingFloor)->MinTime(kMinTime);
BENCHMARK(BM_TraceLibraryOnly)->MinTime(kMinTime);

// From the affinity mask, not the machine's core count: under taskset the
// readers get only the CPUs the process may use.
void threadCounts(benchmark::internal::Benchmark* benchmark) {
  // Two CPUs stay for the flipping thread and the client's active object.
  const int readers = std::max(1, usableCpus() - 2);
  for (int threads = 1; threads < readers; threads *= 2) {
    benchmark->Threads(threads);
  }
  benchmark->Threads(readers);
}

BENCHMARK(BM_EvaluateStateThreads)
    ->Apply(threadCounts)
    ->Setup(startFlipping)
    ->Teardown(stopFlipping)
    ->UseRealTime()
    ->MinTime(kMinTime);

BENCHMARK_CAPTURE(BM_RoundTripLatency, ours_awake, Worker::kOurs, Wake::kAwake)
    ->UseManualTime()
    ->Iterations(kAwakeTrips);
BENCHMARK_CAPTURE(BM_RoundTripLatency, asio_awake, Worker::kAsio, Wake::kAwake)
    ->UseManualTime()
    ->Iterations(kAwakeTrips);
BENCHMARK_CAPTURE(BM_RoundTripLatency, condvar_awake, Worker::kCondvar, Wake::kAwake)
    ->UseManualTime()
    ->Iterations(kAwakeTrips);
BENCHMARK_CAPTURE(BM_RoundTripLatency, ours_asleep, Worker::kOurs, Wake::kAsleep)
    ->UseManualTime()
    ->Iterations(kAsleepTrips);
BENCHMARK_CAPTURE(BM_RoundTripLatency, asio_asleep, Worker::kAsio, Wake::kAsleep)
    ->UseManualTime()
    ->Iterations(kAsleepTrips);
BENCHMARK_CAPTURE(BM_RoundTripLatency, condvar_asleep, Worker::kCondvar, Wake::kAsleep)
    ->UseManualTime()
    ->Iterations(kAsleepTrips);

BENCHMARK(BM_WakeFloor)->UseManualTime()->Iterations(kAsleepTrips);

BENCHMARK_CAPTURE(BM_RoundTripThroughput, ours, Worker::kOurs)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_RoundTripThroughput, asio, Worker::kAsio)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_RoundTripThroughput, condvar, Worker::kCondvar)
    ->UseRealTime()
    ->MinTime(kMinTime);

BENCHMARK_CAPTURE(BM_RoundTripAllocationSites, small_done, DoneSize::kSmall)
    ->Iterations(kSiteTrips)
    ->Repetitions(1);
BENCHMARK_CAPTURE(BM_RoundTripAllocationSites, large_done, DoneSize::kLarge)
    ->Iterations(kSiteTrips)
    ->Repetitions(1);

}  // namespace
}  // namespace jeq::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  jeq::bench::CountingMemoryManager memoryManager;
  benchmark::RegisterMemoryManager(&memoryManager);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::RegisterMemoryManager(nullptr);
  benchmark::Shutdown();
  return 0;
}
