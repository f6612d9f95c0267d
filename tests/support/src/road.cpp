// The road harness. See road.h.
#include "jeq/bench/road.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <utility>

#include "jeq/bench/alloc_counter.h"
#include "jeq/test/fake_engine_info.h"
#include "jeq/test/module_peer.h"
#include "qel/iface/ao/IAction.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/spin_wait.h"

namespace jeq::bench {
namespace {

using qel::dvcprx::jeq::ModulePeer;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;
using qel::iface::eii::IServerDoneNotification;

// The exception text in Road's constructor spells this limit out as 10 s, so change the two
// together.
constexpr std::chrono::seconds kSetupTimeout{10};

// Counts a report; trivially copyable and pointer-sized.
struct CountingDone {
  // Not owned: the counter must outlive every copy of this callback.
  Completions* completions;
  // The release pairs with the acquire load in waitForCompletions, so a waiter that sees the count
  // also sees what the reporting thread wrote before it.
  void operator()() const { completions->count.fetch_add(1, std::memory_order_release); }
};

// Counts a report; holds its counter shared and carries padding up to
// kLargeDoneSize, so boost::function keeps it on the heap.
struct LargeCountingDone {
  std::shared_ptr<Completions> completions;
  std::array<char, kLargeDoneSize - sizeof(std::shared_ptr<Completions>)> payload{};
  void operator()() const { completions->count.fetch_add(1, std::memory_order_release); }
};
// Fails the build if alignment rounds the struct up past the size the padding was computed for.
static_assert(sizeof(LargeCountingDone) == kLargeDoneSize);

// Runs on an active object's thread: pins it, then tells the waiting caller
// the thread's CPU-time clock.
class WorkerProbe final : public IAction {
 public:
  explicit WorkerProbe(int cpu) : cpu_(cpu) {}
  void execute() override {
    pinCurrentThread(cpu_);
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    clock_.set_value(clock);
  }
  // Take the future before the probe is moved into enqueue; a promise hands out its future only
  // once.
  std::future<clockid_t> clock() { return clock_.get_future(); }

 private:
  const int cpu_;
  std::promise<clockid_t> clock_;
};

// Wraps an active object so that what the calling thread allocates during enqueue is logged as
// kEnqueue. The site is thread-local, so the action's own allocations on another thread do not get
// this mark.
class SiteMarkingActiveObject final : public IActiveObject {
 public:
  explicit SiteMarkingActiveObject(std::shared_ptr<IActiveObject> inner)
      : inner_(std::move(inner)) {}
  void enqueue(std::shared_ptr<IAction> action) override {
    const SiteScope scope(AllocationSite::kEnqueue);
    inner_->enqueue(std::move(action));
  }

 private:
  const std::shared_ptr<IActiveObject> inner_;
};

class SiteMarkingFactory final : public IObjectFactory {
 public:
  explicit SiteMarkingFactory(std::shared_ptr<IObjectFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::make_shared<SiteMarkingActiveObject>(inner_->createActiveObject());
  }

 private:
  const std::shared_ptr<IObjectFactory> inner_;
};

// Runs on the active object's thread behind everything enqueued before it.
class Marker final : public IAction {
 public:
  void execute() override { reached_.set_value(); }
  std::future<void> reached() { return reached_.get_future(); }

 private:
  std::promise<void> reached_;
};

}  // namespace

// The list is built once, from the affinity mask of the first thread to call this, and later mask
// changes do not show in it. pinCurrentThread reads it before narrowing the mask, so even a first
// call from there records the full set.
const std::vector<int>& allowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      allowed.push_back(sched_getcpu());
      return allowed;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        allowed.push_back(cpu);
      }
    }
    return allowed;
  }();
  return cpus;
}

int usableCpus() { return static_cast<int>(allowedCpus().size()); }

// Maps a position in the allowed list to a CPU number: with CPUs 2, 3 and 6 allowed, index 1 gives
// 3 and index 3 gives -1. pinCurrentThread refuses -1 and leaves the thread unpinned.
int allowedCpu(int index) {
  return index >= 0 && index < usableCpus() ? allowedCpus()[static_cast<std::size_t>(index)] : -1;
}

bool pinCurrentThread(int cpu) {
  const std::vector<int>& allowed = allowedCpus();
  if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
    return false;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// `target` is compared with the running total, not with the completions since this call.
bool waitForCompletions(const Completions& completions, std::uint64_t target,
                        std::chrono::milliseconds timeout) {
  constexpr unsigned kPollsPerClockRead = 1024;
  return qel::platform::spinUntil<kPollsPerClockRead>(
      std::chrono::steady_clock::now() + timeout,
      [&] { return completions.count.load(std::memory_order_acquire) >= target; });
}

// The deadline is looked at only after a non-zero reading, so a zero timeout still succeeds when
// nothing is pending.
bool waitForReleasedActions(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (qel::platform::pendingActions() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

boost::function<void()> smallDone(Completions& completions) { return CountingDone{&completions}; }

boost::function<void()> largeDone(const std::shared_ptr<Completions>& completions) {
  return LargeCountingDone{completions};
}

ReportingRequests::ReportingRequests(Mode mode, int reporterCpu) : mode_(mode) {
  if (mode_ == Mode::kInline) {
    return;
  }
  // A batch never exceeds the ring's capacity, so with this reserve takeAllLocked never makes the
  // vector grow on the reporter thread.
  taken_.reserve(kCapacity);
  reporter_ = std::thread([this, reporterCpu] {
    pinCurrentThread(reporterCpu);
    if (mode_ == Mode::kSleepingReporter) {
      sleepingLoop();
    } else {
      pollingLoop();
    }
  });
}

ReportingRequests::~ReportingRequests() {
  {
    // Setting the flag under the mutex keeps a sleeping reporter from missing the notify between
    // testing its predicate and going to sleep.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  queuedOrStopping_.notify_one();
  if (reporter_.joinable()) {
    reporter_.join();
  }
}

void ReportingRequests::accept(jeq::test::RequestKind /*kind*/,
                               std::shared_ptr<IServerDoneNotification> notification) {
  submit(std::move(notification));
}

void ReportingRequests::submit(std::shared_ptr<IServerDoneNotification> notification) {
  const SiteScope scope(AllocationSite::kActionServer);
  if (mode_ == Mode::kInline) {
    // The inner scope takes over for the callback, so its allocations count as kReport and not as
    // kActionServer.
    const SiteScope report(AllocationSite::kReport);
    notification->serverDone();
    return;
  }
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A full ring throws before anything changes; it neither blocks nor overwrites a waiting
    // request.
    if (size_ == kCapacity) {
      throw std::length_error(
          "ReportingActionServer: more than 1024 requests wait for their report; wait for "
          "completions before starting more");
    }
    // The tail wraps round: with 1024 slots, head_ 1022 and size_ 3, the request goes to slot 1025
    // % 1024 = 1.
    ring_[(head_ + size_) % kCapacity] = std::move(notification);
    ++size_;
    // Mirrors size_ for pollingLoop, which can then watch for work without taking the mutex.
    queued_.fetch_add(1, std::memory_order_release);
    // The reporter takes everything at once, so it can only be waiting for
    // the request that finds the queue empty.
    wake = mode_ == Mode::kSleepingReporter && size_ == 1;
  }
  if (wake) {
    queuedOrStopping_.notify_one();
  }
}

// Call this while no report is under way: with 7 reports made it arms number 8, and a report that
// slips in between the load and the store uses that number up. Inline mode bypasses report(), so
// nothing is stamped there.
void ReportingRequests::watchNextReport() {
  watchedNs_.store(0, std::memory_order_relaxed);
  watched_.store(reports_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Stays 0 until the watched report begins.
std::int64_t ReportingRequests::watchedReportNs() const {
  return watchedNs_.load(std::memory_order_acquire);
}

void ReportingRequests::report(IServerDoneNotification& notification) {
  // A plain load and store suffice because only the reporter thread runs this.
  const std::uint64_t count = reports_.load(std::memory_order_relaxed) + 1;
  reports_.store(count, std::memory_order_relaxed);
  if (count == watched_.load(std::memory_order_acquire)) {
    // Stamped before serverDone, so the callback's own time falls after the reading.
    watchedNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_release);
  }
  const SiteScope scope(AllocationSite::kReport);
  notification.serverDone();
}

// The caller holds mutex_. Requests move out oldest first, and head_ stays where the last one
// ended.
void ReportingRequests::takeAllLocked() {
  while (size_ > 0) {
    taken_.push_back(std::move(ring_[head_]));
    head_ = (head_ + 1) % kCapacity;
    --size_;
  }
  queued_.store(0, std::memory_order_relaxed);
}

// Runs without the mutex, so submit can queue more meanwhile. Each notification is released right
// after its own report instead of living until the batch ends.
void ReportingRequests::reportTaken() {
  for (std::shared_ptr<IServerDoneNotification>& notification : taken_) {
    report(*notification);
    notification.reset();
  }
  taken_.clear();
}

void ReportingRequests::pollingLoop() {
  for (;;) {
    if (queued_.load(std::memory_order_acquire) == 0) {
      if (stopping_.load(std::memory_order_acquire)) {
        return;
      }
      qel::platform::cpuRelax();
      continue;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      takeAllLocked();
    }
    reportTaken();
  }
}

void ReportingRequests::sleepingLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queuedOrStopping_.wait(
          lock, [this] { return size_ > 0 || stopping_.load(std::memory_order_relaxed); });
      // An empty queue here means a stop was requested; anything still queued is reported before
      // the thread ends.
      if (size_ == 0) {
        return;
      }
      takeAllLocked();
    }
    reportTaken();
  }
}

std::shared_ptr<IObjectFactory> siteMarkingFactory(std::shared_ptr<IObjectFactory> inner) {
  return std::make_shared<SiteMarkingFactory>(std::move(inner));
}

// Both platform hooks are set before the client is created, and the destructor clears them only
// after it is gone. As it sets them to null, two Roads must not overlap.
Road::Road(RoadOptions options)
    : server_(std::make_shared<ReportingActionServer>(options.mode, options.reporterCpu)) {
  qel::platform::setObjectFactory(std::move(options.factory));
  qel::platform::setEngineInformation(std::make_shared<jeq::test::FakeEngineInfo>(
      server_, nullptr, jeq::test::FakeEngineInfo::OtherNames::refuse));
  client_.reset(new qel::dvcprx::jeq::AConfigureActionClient);
  client_->initialize();
  // Without the probe, workerCpu goes unused and the worker is not pinned.
  if (!options.probeWorker) {
    return;
  }
  auto probe = std::make_shared<WorkerProbe>(options.workerCpu);
  std::future<clockid_t> clock = probe->clock();
  ModulePeer::activeObject(*client_)->enqueue(std::move(probe));
  if (clock.wait_for(kSetupTimeout) != std::future_status::ready) {
    throw std::runtime_error(
        "Road: the client's active object ran no action within 10 s; check the active-object "
        "factory");
  }
  workerClock_ = clock.get();
}

Road::~Road() {
  client_->close();
  client_.reset();
  server_.reset();
  qel::platform::setEngineInformation(nullptr);
  qel::platform::setObjectFactory(nullptr);
}

// Relies on the active object running actions in order; work enqueued after the marker is not
// waited for. After a timeout the marker stays queued and may still run, which is harmless since
// it owns its promise.
bool Road::drain(std::chrono::milliseconds timeout) {
  auto marker = std::make_shared<Marker>();
  std::future<void> reached = marker->reached();
  ModulePeer::activeObject(*client_)->enqueue(std::move(marker));
  return reached.wait_for(timeout) == std::future_status::ready;
}

// Seconds and nanoseconds are joined into one count: 2 s and 500 ns give 2,000,000,500.
std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace jeq::bench
