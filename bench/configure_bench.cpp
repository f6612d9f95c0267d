// The benchmark suite of the configure transition action.
//
// evaluateState with tracing off and on against a floor client, evaluateState
// from several threads while another thread flips the client's flag through
// reports, and the configure road (performAction, a report, the completion on
// the client's active object, the caller woken) with the platform's active
// object under its adaptive idle policy and under latencyAtAnyPrice(), and
// with three common hand-offs in its place (a condvar queue that sleeps at
// once, the same queue spinning as long as ours spins, Asio):
//
// - round trips with the worker awake and asleep, each repetition with its
//   floor measured inside it (a cache-line round trip, the wake of a sleeping
//   thread), and the road with no hand-off at all;
// - the worker's and the caller's CPU per action when a sleeping caller sends
//   one request every 1 ms and every 100 µs, and bursts of 64 requests
//   (also with a sleeping reporter thread where the road has one, see
//   Reporter): each repetition runs the five hand-offs in turn, round after
//   round (the bursts also the road with no hand-off), and reports the
//   medians of the rounds, also of ours over the others;
// - the heap allocations of each, split by who allocates on the road.
//
// With JEQ_BENCH_SAMPLES set to a folder, each round-trip latency benchmark
// appends every trip's latency in microseconds, one a line, to
// <folder>/<worker>_<awake|asleep>.txt and its floor's trips to
// floor_<awake|asleep>.txt, for scripts/bench.sh's picture.
//
// Allocations are counted by the allocation hook (jeq/bench/alloc_counter.h),
// only inside the timed loop (MeasuredLoop), after the warm-up, so that the
// set-up of a benchmark does not count, and reported per iteration as the
// counter allocs_per_iter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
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
#include "jeq/bench/alloc_counter.h"
#include "jeq/bench/road.h"
#include "logging_action.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/idle_policy.h"
#include "qel/platform/trace.h"
#include "server_done_notification.h"
#include "trace/dus_trc.h"
#include "wake_floor.h"

namespace jeq::bench {
namespace {

using qel::dvcprx::jeq::ITransitionActionClient;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCompletionTimeout{5000};

// Counts the allocations of the timed loop, from construction to finish(),
// and reports them as the counter allocs_per_iter, per iteration.
class MeasuredLoop {
 public:
  explicit MeasuredLoop(benchmark::State& state) : state_(state) { startCounting(); }
  ~MeasuredLoop() { finish(); }
  MeasuredLoop(const MeasuredLoop&) = delete;
  MeasuredLoop& operator=(const MeasuredLoop&) = delete;

  // Stops counting and sets the counter.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    stopCounting();
    state_.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(countedAllocations()), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  bool finished_ = false;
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
  MeasuredLoop measured(state);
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
  MeasuredLoop measured(state);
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

// The hand-offs that the road is measured with. "ours" is the platform's
// active object under its default, adaptive idle policy; "ours_spin" the
// same under latencyAtAnyPrice() (a spin of the default maxSpin after every
// batch); the condvar queue sleeps at once, "condvar_spin" first spins as
// long as ours_spin does; "inline" runs the completion inside enqueue: no hand-off,
// the floor of the harness and the module.
enum class Worker { kOurs, kOursSpin, kAsio, kCondvar, kCondvarSpin, kInline };
enum class Wake { kAwake, kAsleep };

// The spin of ours_spin and condvar_spin: the default policy's longest.
constexpr std::chrono::microseconds kSpin = qel::platform::IdlePolicySettings{}.maxSpin;

// Long enough for every worker to have gone to sleep (a spinning one spins
// for kSpin at most).
constexpr std::chrono::milliseconds kIdleGap{1};
constexpr std::chrono::milliseconds kLongIdle{50};
constexpr int kBatch = 64;

std::shared_ptr<qel::iface::ao::IObjectFactory> factoryFor(Worker worker) {
  switch (worker) {
    case Worker::kAsio:
      return asioObjectFactory();
    case Worker::kCondvar:
      return condvarObjectFactory();
    case Worker::kCondvarSpin:
      return spinningCondvarObjectFactory(kSpin);
    case Worker::kInline:
      return inlineObjectFactory();
    case Worker::kOurs:
    case Worker::kOursSpin:
      break;
  }
  return nullptr;
}

// The label of the spinning rows.
const char* spinLabel() {
  static const std::string label = "spin " + std::to_string(kSpin.count()) + "us";
  return label.c_str();
}

const char* idlePolicyOf(Worker worker) {
  switch (worker) {
    case Worker::kOurs:
      return "adaptive";
    case Worker::kOursSpin:
    case Worker::kCondvarSpin:
      return spinLabel();
    case Worker::kCondvar:
    case Worker::kAsio:
      return "sleep";
    case Worker::kInline:
      return "none";
  }
  return "unknown";
}

// The platform's idle policy for the active objects made in the scope.
class IdlePolicyScope {
 public:
  explicit IdlePolicyScope(Worker worker) : saved_(qel::platform::idlePolicySettings()) {
    if (worker == Worker::kOursSpin) {
      qel::platform::IdlePolicySettings settings = qel::platform::latencyAtAnyPrice();
      settings.maxSpin = kSpin;
      qel::platform::setIdlePolicySettings(settings);
    }
  }
  ~IdlePolicyScope() { qel::platform::setIdlePolicySettings(saved_); }
  IdlePolicyScope(const IdlePolicyScope&) = delete;
  IdlePolicyScope& operator=(const IdlePolicyScope&) = delete;

 private:
  const qel::platform::IdlePolicySettings saved_;
};

// How the road's action server reports. A reporter thread only with a CPU
// for each of the road's threads: on fewer, it would take the CPU that a
// woken worker needs, and every round trip would measure the scheduler
// instead of the hand-off. Inline, the caller reports inside start, and the
// round trip wakes one thread, as the floor does.
//
// Every row uses the polling reporter, which adds no wake-up of its own to
// the hand-off; the bursts are measured a second time with the sleeping one.
// The polling reporter feeds the worker one request at a time, as fast as the
// caller makes them, and is itself the slowest step of a burst: every
// hand-off, and the road with none, comes out near its rate, so that row
// measures the harness and is shown beside its floor, not judged. The
// sleeping one, as an engine's reporting thread, hands on what queued up
// while it woke; its wake-up lengthens the worker's idle gap between bursts,
// which the idle policy's spin covers.
enum class Reporter { kInline, kPolling, kSleeping };

bool reporterThread() { return usableCpus() >= 4; }

Reporter roundTripReporter() { return reporterThread() ? Reporter::kPolling : Reporter::kInline; }

ReportingActionServer::Mode modeOf(Reporter reporter) {
  switch (reporter) {
    case Reporter::kPolling:
      return ReportingActionServer::Mode::kReporterThread;
    case Reporter::kSleeping:
      return ReportingActionServer::Mode::kSleepingReporter;
    case Reporter::kInline:
      break;
  }
  return ReportingActionServer::Mode::kInline;
}

RoadOptions roadOptions(std::shared_ptr<qel::iface::ao::IObjectFactory> factory,
                        Reporter reporter) {
  const RoadCpus cpus = roadCpus();
  RoadOptions options;
  options.mode = modeOf(reporter);
  options.factory = std::move(factory);
  options.reporterCpu = cpus.reporter;
  options.workerCpu = cpus.worker;
  return options;
}

RoadOptions roadOptions(Worker worker, Reporter reporter) {
  RoadOptions options = roadOptions(factoryFor(worker), reporter);
  // The inline object runs its probe on the caller, which must keep its CPU.
  options.probeWorker = worker != Worker::kInline;
  return options;
}

// Whether the caller is pinned to its CPU before or after it makes the road.
// Before, the road's threads inherit the caller's single CPU and then pin
// themselves to CPUs of their own: the layout of a real-time host with its
// producer on one CPU and the worker alone on another.
enum class Creation { kUnpinned, kPinnedCreator };

// The idle policy, the road of one hand-off and the caller's CPU. Unless the
// creator is pinned, the road's threads start before the caller is pinned,
// so that they inherit the whole affinity mask, as the threads of an
// unpinned host do, and pin themselves.
struct RoadUnderTest {
  RoadUnderTest(Worker worker, Reporter reporter, Creation creation = Creation::kUnpinned)
      : policy(worker),
        creator(creation == Creation::kPinnedCreator ? roadCpus().caller : -1),
        road(roadOptions(worker, reporter)),
        pinned(roadCpus().caller) {}
  const IdlePolicyScope policy;
  const Pinned creator;
  Road road;
  const Pinned pinned;
};

// CPU time of the road's worker thread, or zero for the inline object.
std::chrono::nanoseconds workerCpu(const Road& road, Worker worker) {
  return worker == Worker::kInline ? std::chrono::nanoseconds(0) : cpuTime(road.workerClock());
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

double micros(std::chrono::nanoseconds time) { return static_cast<double>(time.count()) / 1e3; }

const char* workerName(Worker worker) {
  switch (worker) {
    case Worker::kOurs:
      return "ours";
    case Worker::kOursSpin:
      return "ours_spin";
    case Worker::kAsio:
      return "asio";
    case Worker::kCondvar:
      return "condvar";
    case Worker::kCondvarSpin:
      return "condvar_spin";
    case Worker::kInline:
      return "inline";
  }
  return "unknown";
}

// Appends `values` to <JEQ_BENCH_SAMPLES>/<label>.txt if the folder is set.
void writeSamples(const std::string& label, const std::vector<double>& values) {
  // Read on the benchmark's main thread only.
  const char* folder = std::getenv("JEQ_BENCH_SAMPLES");  // NOLINT(concurrency-mt-unsafe)
  if (folder == nullptr || *folder == '\0') {
    return;
  }
  std::ofstream out(std::string(folder) + "/" + label + ".txt", std::ios::app);
  for (const double value : values) {
    out << value << '\n';
  }
}

// The layout of a row: its CPUs and its reporter, as the counter "reporter"
// (0 inline, 1 polling thread, 2 sleeping thread).
void reportLayout(benchmark::State& state, Reporter reporter) {
  state.counters["usable_cpus"] = usableCpus();
  state.counters["reporter"] = static_cast<double>(reporter);
}

// Every repetition carries the floor it is compared with, measured beside
// it: asleep, one wake-floor trip after each round trip; awake, a block of
// cache-line floor trips before the round trips and one after them (spread
// through them, the floor thread would take the CPU of a spinning worker).
// floor_drift compares the floor's p50 in the second half with the first.
constexpr int kFloorBlock = 256;

// Times one trip of `floor` into `trips`; answers false if it stalled.
template <typename Floor>
bool floorTrip(Floor& floor, std::vector<double>& trips) {
  const Clock::time_point begin = Clock::now();
  if (!floor.roundTrip(kCompletionTimeout)) {
    return false;
  }
  trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  return true;
}

bool cacheLineBlock(CacheLineFloor& floor, std::vector<double>& trips) {
  floor.begin();
  bool replied = true;
  for (int i = 0; i < kFloorBlock && replied; ++i) {
    replied = floorTrip(floor, trips);
  }
  floor.end();
  return replied;
}

// The p50 of the second half of `trips` over that of the first half.
double drift(const std::vector<double>& trips) {
  const auto half = static_cast<std::ptrdiff_t>(trips.size() / 2);
  std::vector<double> first(trips.begin(), trips.begin() + half);
  std::vector<double> second(trips.begin() + half, trips.end());
  const double before = percentile(first, 0.5);
  return before > 0 ? percentile(second, 0.5) / before : 0;
}

// The median over the trips of each trip over the floor trip made right after
// it (asleep, trips[i] and floorTrips[i] are such a pair): the machine's
// moods, which move both, cancel out of each pair.
double pairedRatio(const std::vector<double>& trips, const std::vector<double>& floorTrips) {
  std::vector<double> ratios;
  ratios.reserve(trips.size());
  for (std::size_t i = 0; i < trips.size() && i < floorTrips.size(); ++i) {
    if (floorTrips[i] > 0) {
      ratios.push_back(trips[i] / floorTrips[i]);
    }
  }
  return percentile(ratios, 0.5);
}

// Round trips that let the queues reach their working capacity and the idle
// policy learn the pattern, before anything is counted.
void warmUp(Road& road, const boost::function<void()>& done, Completions& completions,
            std::uint64_t& target, Wake wake) {
  for (int i = 0; i < kBatch; ++i) {
    road.client().performAction(3, done);
    waitForCompletions(completions, ++target, kCompletionTimeout);
    if (wake == Wake::kAsleep) {
      std::this_thread::sleep_for(kIdleGap);
    }
  }
}

// One round trip per iteration, timed from the performAction call until the
// caller sees the completion. Asleep: the caller then idles for kIdleGap, so
// that the next request finds the worker asleep.
void BM_RoundTripLatency(benchmark::State& state, Worker worker, Wake wake) {
  RoadUnderTest under(worker, roundTripReporter());
  Road& road = under.road;
  const RoadCpus cpus = roadCpus();
  WakeFloor wakeFloor(cpus.worker);
  CacheLineFloor cacheLineFloor(cpus.worker);
  Completions completions;
  const boost::function<void()> done = smallDone(completions);
  std::vector<double> trips;
  std::vector<double> floorTrips;
  trips.reserve(static_cast<std::size_t>(state.max_iterations));
  floorTrips.reserve(static_cast<std::size_t>(state.max_iterations) + 2 * kFloorBlock);
  std::uint64_t target = 0;
  warmUp(road, done, completions, target, wake);
  if (wake == Wake::kAwake) {
    if (!cacheLineBlock(cacheLineFloor, floorTrips)) {
      state.SkipWithError("the polling floor thread did not reply within 5 s");
      return;
    }
    warmUp(road, done, completions, target, wake);
  }
  std::chrono::nanoseconds idleCpu{0};
  std::chrono::nanoseconds idleWall{0};
  MeasuredLoop measured(state);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    road.client().performAction(3, done);
    if (!waitForCompletions(completions, ++target, kCompletionTimeout)) {
      state.SkipWithError("a completion did not run within 5 s; the active object is stuck");
      break;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    state.SetIterationTime(elapsed.count());
    trips.push_back(elapsed.count() * 1e6);
    if (wake == Wake::kAsleep) {
      const std::chrono::nanoseconds cpuBefore = workerCpu(road, worker);
      const Clock::time_point idleBegin = Clock::now();
      std::this_thread::sleep_for(kIdleGap);
      idleWall += Clock::now() - idleBegin;
      idleCpu += workerCpu(road, worker) - cpuBefore;
      if (!floorTrip(wakeFloor, floorTrips)) {
        state.SkipWithError("the woken floor thread did not reply within 5 s");
        break;
      }
      std::this_thread::sleep_for(kIdleGap);
    }
  }
  measured.finish();
  if (wake == Wake::kAwake && !cacheLineBlock(cacheLineFloor, floorTrips)) {
    state.SkipWithError("the polling floor thread did not reply within 5 s");
    return;
  }
  const std::string label =
      std::string(workerName(worker)) + (wake == Wake::kAsleep ? "_asleep" : "_awake");
  writeSamples(label, trips);
  writeSamples(wake == Wake::kAsleep ? "floor_asleep" : "floor_awake", floorTrips);
  state.counters["floor_drift"] = drift(floorTrips);
  state.counters["p50_us"] = percentile(trips, 0.5);
  state.counters["p99_us"] = percentile(trips, 0.99);
  state.counters["floor_p50_us"] = percentile(floorTrips, 0.5);
  state.counters["floor_p99_us"] = percentile(floorTrips, 0.99);
  if (wake == Wake::kAsleep) {
    state.counters["p50_over_paired_floor"] = pairedRatio(trips, floorTrips);
  }
  reportLayout(state, roundTripReporter());
  if (wake == Wake::kAsleep && worker != Worker::kInline) {
    state.counters["idle_cpu_pct"] = share(idleCpu, idleWall);
    const std::chrono::nanoseconds cpuBefore = workerCpu(road, worker);
    const Clock::time_point idleBegin = Clock::now();
    std::this_thread::sleep_for(kLongIdle);
    const auto wall = Clock::now() - idleBegin;
    state.counters["long_idle_cpu_pct"] = share(workerCpu(road, worker) - cpuBefore, wall);
  }
  state.SetLabel(idlePolicyOf(worker));
}

// The caller's own CPU-time clock.
clockid_t callerClock() {
  clockid_t clock{};
  pthread_getcpuclockid(pthread_self(), &clock);
  return clock;
}

// The hand-offs that the comparisons measure, round after round.
constexpr std::array<Worker, 5> kCompared = {Worker::kOurs, Worker::kOursSpin, Worker::kCondvar,
                                             Worker::kCondvarSpin, Worker::kAsio};
// The same and the road with no hand-off, the harness's own floor.
constexpr std::array<Worker, 6> kComparedWithFloor = {Worker::kOurs,    Worker::kOursSpin,
                                                      Worker::kCondvar, Worker::kCondvarSpin,
                                                      Worker::kAsio,    Worker::kInline};

// Figures of one hand-off in one round, by name.
using RoundFigures = std::map<std::string, double>;

// Runs `measure` once per hand-off per iteration (a round), in an order that
// rotates from round to round, each time on a road of its own, so that every
// hand-off meets the machine in the state the others met it in a few
// milliseconds before. Reports the median over the rounds of each figure of
// each hand-off as "<hand-off>.<figure>", and the median over the rounds of
// ours' figure over the condvar queue's, Asio's and, when `workers` holds
// it, the no-hand-off road's as "ours/condvar.<figure>", "ours/asio.<figure>"
// and "ours/inline.<figure>".
template <std::size_t kWorkers, typename Measure>
void compareInRounds(benchmark::State& state, Reporter reporter, Creation creation,
                     const std::array<Worker, kWorkers>& workers, Measure measure) {
  std::map<std::string, std::vector<double>> series;
  std::size_t round = 0;
  for (auto _ : state) {
    std::map<Worker, RoundFigures> figures;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const Worker worker = workers[(i + round) % workers.size()];
      RoadUnderTest under(worker, reporter, creation);
      figures[worker] = measure(under.road, worker);
    }
    ++round;
    const auto over = [&figures](Worker base, const std::string& name, double value) {
      const double of = figures[base][name];
      return of != 0 ? value / of : 0;
    };
    for (const auto& [worker, named] : figures) {
      for (const auto& [name, value] : named) {
        series[std::string(workerName(worker)) + "." + name].push_back(value);
        if (worker != Worker::kOurs) {
          continue;
        }
        series["ours/condvar." + name].push_back(over(Worker::kCondvar, name, value));
        series["ours/asio." + name].push_back(over(Worker::kAsio, name, value));
        if (figures.count(Worker::kInline) != 0) {
          series["ours/inline." + name].push_back(over(Worker::kInline, name, value));
        }
      }
    }
  }
  for (auto& [name, values] : series) {
    state.counters[name] = percentile(values, 0.5);
  }
  reportLayout(state, reporter);
  state.counters["creator_pinned"] = creation == Creation::kPinnedCreator ? 1 : 0;
}

// Requests every `period` from a caller that sleeps in between, as an engine
// thread does: the worker's and the caller's CPU time per action.
RoundFigures pacedRound(Road& road, Worker worker, std::chrono::microseconds period, int requests) {
  Completions completions;
  const boost::function<void()> done = smallDone(completions);
  std::uint64_t target = 0;
  const auto paced = [&](int count) {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < count; ++i) {
      road.client().performAction(3, done);
      ++target;
      next += period;
      const Clock::time_point now = Clock::now();
      if (next < now) {
        // Overslept: the next request keeps its distance from this one.
        next = now + period;
      }
      std::this_thread::sleep_until(next);
    }
  };
  paced(kBatch / 4);
  const clockid_t caller = callerClock();
  const std::chrono::nanoseconds workerBefore = workerCpu(road, worker);
  const std::chrono::nanoseconds callerBefore = cpuTime(caller);
  paced(requests);
  waitForCompletions(completions, target, kCompletionTimeout);
  const auto perAction = [requests](std::chrono::nanoseconds time) {
    return micros(time) / requests;
  };
  return {{"worker_cpu_us", perAction(workerCpu(road, worker) - workerBefore)},
          {"caller_cpu_us", perAction(cpuTime(caller) - callerBefore)}};
}

void BM_PacedCpu(benchmark::State& state, std::chrono::microseconds period, int requests,
                 Reporter reporter, Creation creation) {
  compareInRounds(state, reporter, creation, kCompared,
                  [period, requests](Road& road, Worker worker) {
                    return pacedRound(road, worker, period, requests);
                  });
  state.counters["period_us"] = static_cast<double>(period.count());
}

// Counts each report and stamps the clock when the count reaches `watched`.
struct StampedCompletions {
  Completions completions;
  std::atomic<std::uint64_t> watched{0};
  std::atomic<std::int64_t> stampNs{0};
};

// Pointer-sized, so boost::function keeps it without allocating.
struct StampingDone {
  StampedCompletions* stamped;
  void operator()() const {
    const std::uint64_t count =
        stamped->completions.count.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count == stamped->watched.load(std::memory_order_relaxed)) {
      stamped->stampNs.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }
};

// The caller's work between two bursts: a few microseconds, shorter than a
// spin, long enough for a worker that sleeps at once to be asleep.
constexpr std::chrono::microseconds kBetweenBursts{10};

void busyFor(std::chrono::microseconds time) {
  const Clock::time_point until = Clock::now() + time;
  while (Clock::now() < until) {
  }
}

// `bursts` bursts of kBatch requests back to back, each followed by a wait
// for all its completions and kBetweenBursts of the caller's own work.
// Throughput counts the bursts' time only, from the first performAction call
// to the last completion. The first request of each burst is timed until its
// completion ran twice: from the performAction call, and from the moment
// its report began on the reporter thread (the hand-off alone, without what
// the reporter took to get to it; inline, the report begins inside the call,
// and both are timed from the call); the difference is the reporter's share.
RoundFigures burstRound(Road& road, int bursts) {
  StampedCompletions stamped;
  const boost::function<void()> done = StampingDone{&stamped};
  std::uint64_t target = 0;
  std::vector<double> first;
  std::vector<double> handOff;
  std::vector<double> toReport;
  first.reserve(static_cast<std::size_t>(bursts));
  handOff.reserve(static_cast<std::size_t>(bursts));
  toReport.reserve(static_cast<std::size_t>(bursts));
  std::chrono::nanoseconds busy{0};
  for (int b = -kBatch / 8; b < bursts; ++b) {
    busyFor(kBetweenBursts);
    stamped.watched.store(target + 1, std::memory_order_relaxed);
    road.server().watchNextReport();
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      road.client().performAction(3, done);
    }
    target += kBatch;
    waitForCompletions(stamped.completions, target, kCompletionTimeout);
    if (b < 0) {
      continue;
    }
    busy += Clock::now() - begin;
    const std::int64_t beginNs = begin.time_since_epoch().count();
    const std::int64_t completedNs = stamped.stampNs.load(std::memory_order_acquire);
    // An inline report begins inside the call.
    const std::int64_t stampedNs = road.server().watchedReportNs();
    const std::int64_t reportedNs = stampedNs != 0 ? stampedNs : beginNs;
    first.push_back(static_cast<double>(completedNs - beginNs) / 1e3);
    handOff.push_back(static_cast<double>(completedNs - reportedNs) / 1e3);
    toReport.push_back(static_cast<double>(reportedNs - beginNs) / 1e3);
  }
  return {{"per_s", bursts * kBatch / std::chrono::duration<double>(busy).count()},
          {"first_p50_us", percentile(first, 0.5)},
          {"first_p99_us", percentile(first, 0.99)},
          {"handoff_p50_us", percentile(handOff, 0.5)},
          {"handoff_p99_us", percentile(handOff, 0.99)},
          {"to_report_p50_us", percentile(toReport, 0.5)}};
}

// Beside the hand-offs, the road with no hand-off through the same reporter:
// what the harness alone manages.
void BM_Burst(benchmark::State& state, int bursts, Reporter reporter, Creation creation) {
  compareInRounds(state, reporter, creation, kComparedWithFloor,
                  [bursts](Road& road, Worker /*worker*/) { return burstRound(road, bursts); });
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
  Road road(
      roadOptions(siteMarkingFactory(qel::platform::threadedObjectFactory()), roundTripReporter()));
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
  MeasuredLoop measured(state);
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
constexpr int kAwakeTrips = 4000;
constexpr int kAsleepTrips = 200;
constexpr int kBursts = 1000;
constexpr int kSiteTrips = 2000;

// The two closest figures of the suite get the longest runs.
constexpr double kFloorMinTime = 0.3;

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

#define JEQ_ROAD_WORKERS(X)             \
  X(ours, Worker::kOurs)                \
  X(ours_spin, Worker::kOursSpin)       \
  X(condvar, Worker::kCondvar)          \
  X(condvar_spin, Worker::kCondvarSpin) \
  X(asio, Worker::kAsio)

#define JEQ_LATENCY(name, worker)                                              \
  BENCHMARK_CAPTURE(BM_RoundTripLatency, name##_awake, worker, Wake::kAwake)   \
      ->UseManualTime()                                                        \
      ->Iterations(kAwakeTrips);                                               \
  BENCHMARK_CAPTURE(BM_RoundTripLatency, name##_asleep, worker, Wake::kAsleep) \
      ->UseManualTime()                                                        \
      ->Iterations(kAsleepTrips);
JEQ_ROAD_WORKERS(JEQ_LATENCY)
JEQ_LATENCY(inline, Worker::kInline)

// Rounds of 30 requests 1 ms apart and of 200 requests 100 µs apart: 0.15
// and 0.1 s a round for the five hand-offs; bursts, a few milliseconds, so
// they take the median of many rounds, which steadies the ratios of the
// repetitions. The 1 ms rounds hold a few microseconds of the worker's CPU
// time each, so they take the median of more of them.
constexpr int kBurstRounds = 24;
BENCHMARK_CAPTURE(BM_PacedCpu, every_1ms, std::chrono::microseconds(1000), 30, roundTripReporter(),
                  Creation::kUnpinned)
    ->Iterations(9);
BENCHMARK_CAPTURE(BM_PacedCpu, every_100us, std::chrono::microseconds(100), 200,
                  roundTripReporter(), Creation::kUnpinned)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Burst, of_64, 100, roundTripReporter(), Creation::kUnpinned)
    ->Iterations(kBurstRounds);

// The sleeping reporter's bursts, and, where the caller and the worker can
// have a CPU each, the bursts and the 100 µs pace with the worker pinned
// alone beside its pinned creator, reporting inline: the caller, pinned to
// its CPU, is the worker's only producer.
void registerLayoutRows() {
  if (reporterThread()) {
    benchmark::RegisterBenchmark("BM_Burst/sleeping_reporter_of_64", BM_Burst, 100,
                                 Reporter::kSleeping, Creation::kUnpinned)
        ->Iterations(kBurstRounds);
  }
  if (usableCpus() >= 2) {
    benchmark::RegisterBenchmark("BM_Burst/pinned_creator_of_64", BM_Burst, 100, Reporter::kInline,
                                 Creation::kPinnedCreator)
        ->Iterations(kBurstRounds);
    benchmark::RegisterBenchmark("BM_PacedCpu/pinned_creator_every_100us", BM_PacedCpu,
                                 std::chrono::microseconds(100), 200, Reporter::kInline,
                                 Creation::kPinnedCreator)
        ->Iterations(5);
  }
}

BENCHMARK_CAPTURE(BM_RoundTripAllocationSites, small_done, DoneSize::kSmall)
    ->Iterations(kSiteTrips)
    ->Repetitions(1);
BENCHMARK_CAPTURE(BM_RoundTripAllocationSites, large_done, DoneSize::kLarge)
    ->Iterations(kSiteTrips)
    ->Repetitions(1);

}  // namespace
}  // namespace jeq::bench

int main(int argc, char** argv) {
  jeq::bench::registerLayoutRows();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
