// The harness around the configure road: an action server that reports every
// request done (jeq::test::ActionServer with the ReportingRequests policy),
// handed out by jeq::test::FakeEngineInfo, completions that count
// themselves, thread pinning, and Road, which sets up one initialised
// AConfigureActionClient on top of them.
//
// Lifetime: a Road installs its engine-information interface (and, if given,
// an object factory) in the platform stand-in for its own lifetime and clears
// them again when it is destroyed; only one Road may exist at a time.
//
// Threads: Road and its client are driven from one caller thread. Reports run
// inline in start/stop or on the action server's reporter thread;
// completions run on the client's active object.
#ifndef JEQ_BENCH_ROAD_H
#define JEQ_BENCH_ROAD_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "configure_action.h"
#include "jeq/test/action_server.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::bench {

// Pins the calling thread to `cpu`. Answers false, and leaves the thread as
// it was, when `cpu` is negative or not in allowedCpus().
bool pinCurrentThread(int cpu);

// The CPUs the process may run on (its affinity mask, sched_getaffinity), in
// increasing order, as they were at the first call. Made first on the main
// thread, before any thread is pinned (the benchmarks register their thread
// counts from it at static initialisation).
const std::vector<int>& allowedCpus();

// How many CPUs allowedCpus() holds.
int usableCpus();

// allowedCpus()[index], or -1 (unpinned) when there are not that many.
int allowedCpu(int index);

// How many reports a completion counter has seen. Incremented with release
// ordering by the completion on the active object's thread.
struct Completions {
  std::atomic<std::uint64_t> count{0};
};

// Spins until `completions` reaches `target` or `timeout` passes; answers
// whether it was reached.
bool waitForCompletions(const Completions& completions, std::uint64_t target,
                        std::chrono::milliseconds timeout);

// Polls, without allocating, until the platform's threaded active objects
// have released every action enqueued on them, or `timeout` passes; answers
// whether they did.
bool waitForReleasedActions(std::chrono::milliseconds timeout);

// A completion small and trivial enough for boost::function's own buffer: it
// copies without allocating.
boost::function<void()> smallDone(Completions& completions);

// A completion that boost::function keeps on the heap (kLargeDoneSize bytes),
// as one that binds a shared owner and a few arguments does: every copy of
// it allocates once.
inline constexpr std::size_t kLargeDoneSize = 96;
boost::function<void()> largeDone(const std::shared_ptr<Completions>& completions);

// The action server's policy that reports every start and stop request done: inline,
// inside the call, or from a reporter thread of its own that takes all queued
// requests under one lock. That thread either polls without sleeping
// (kReporterThread) or sleeps on a condition variable while nothing is
// queued and is woken by the request that finds the queue empty
// (kSleepingReporter), as an engine's reporting thread does. Requests are
// reported in order. Allocates nothing per request.
class ReportingRequests {
 public:
  enum class Mode { kInline, kReporterThread, kSleepingReporter };

  // Requests that may wait for the reporter at one time.
  static constexpr std::size_t kCapacity = 1024;

  // `reporterCpu` pins the reporter thread (ignored inline or when negative).
  explicit ReportingRequests(Mode mode, int reporterCpu = -1);
  // Reports what is still queued, then ends the reporter thread.
  ~ReportingRequests();
  ReportingRequests(const ReportingRequests&) = delete;
  ReportingRequests& operator=(const ReportingRequests&) = delete;

  // Watches the next request that the reporter thread reports: the steady
  // clock is stamped, in nanoseconds since its epoch, when its report
  // begins. Call it while nothing waits for its report. Inline reports are
  // not stamped (they begin inside the call).
  void watchNextReport();
  // The stamp of the watched report; 0 until that report began, and always
  // inline. Acquire ordering.
  [[nodiscard]] std::int64_t watchedReportNs() const;

 protected:
  // The core's hand-over of a start or stop: both are reported alike.
  void accept(jeq::test::RequestKind kind,
              std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);

 private:
  // Reports one request on the reporter thread, stamping the clock first if
  // it is the watched one.
  void report(qel::iface::eii::IServerDoneNotification& notification);

  void submit(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);
  void pollingLoop();
  void sleepingLoop();
  // Moves every queued request into taken_, oldest first. Called with
  // mutex_ held.
  void takeAllLocked();
  // Reports and releases what takeAllLocked moved into taken_.
  void reportTaken();

  const Mode mode_;
  std::mutex mutex_;
  // Queued requests, a ring of kCapacity slots. Guarded by mutex_.
  std::array<std::shared_ptr<qel::iface::eii::IServerDoneNotification>, kCapacity> ring_;
  std::size_t head_ = 0;  // Guarded by mutex_.
  std::size_t size_ = 0;  // Guarded by mutex_.
  // Requests queued and not yet taken; lets the reporter poll without the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  // Reports begun on the reporter thread, which alone writes it, the one
  // being watched (counted from 1; 0: none) and its stamp.
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<std::uint64_t> watched_{0};
  std::atomic<std::int64_t> watchedNs_{0};
  // Wakes a sleeping reporter (kSleepingReporter only).
  std::condition_variable queuedOrStopping_;
  // Requests being reported; touched only by the reporter thread, which
  // reserves it once.
  std::vector<std::shared_ptr<qel::iface::eii::IServerDoneNotification>> taken_;
  std::thread reporter_;
};

using ReportingActionServer = jeq::test::ActionServer<ReportingRequests>;

// An active-object factory whose objects forward to those of `inner` and mark
// the forwarding as AllocationSite::kEnqueue.
std::shared_ptr<qel::iface::ao::IObjectFactory> siteMarkingFactory(
    std::shared_ptr<qel::iface::ao::IObjectFactory> inner);

struct RoadOptions {
  ReportingActionServer::Mode mode = ReportingActionServer::Mode::kReporterThread;
  // The factory of the client's active object; nullptr: the platform's.
  std::shared_ptr<qel::iface::ao::IObjectFactory> factory;
  // CPUs for the reporter thread and the active object's thread; -1: unpinned.
  int reporterCpu = -1;
  int workerCpu = -1;
  // Whether the constructor runs a probe on the active object (to pin its
  // thread and learn its CPU clock) and waits for it; an active object that
  // runs actions only when told to needs false.
  bool probeWorker = true;
};

// One initialised client on a ReportingActionServer.
class Road {
 public:
  explicit Road(RoadOptions options);
  // Closes and releases the client and uninstalls what the constructor
  // installed.
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  qel::dvcprx::jeq::AConfigureActionClient& client() { return *client_; }
  ReportingActionServer& server() { return *server_; }

  // The CPU-time clock of the active object's thread; set only when the
  // worker was probed.
  [[nodiscard]] clockid_t workerClock() const { return workerClock_; }

  // Waits until the active object has run everything enqueued so far.
  bool drain(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<ReportingActionServer> server_;
  std::shared_ptr<qel::dvcprx::jeq::AConfigureActionClient> client_;
  clockid_t workerClock_{};
};

// CPU time that `clock` has used so far.
std::chrono::nanoseconds cpuTime(clockid_t clock);

}  // namespace jeq::bench

#endif  // JEQ_BENCH_ROAD_H
