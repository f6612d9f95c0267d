// Concurrency stress of one configure client, connected through the module,
// with the platform's threaded active object running the completions.
//
// Several transition-server threads call evaluateState, performAction and
// stateChanged in random order while reporter threads report the requests
// (some from inside start or stop, some later, some twice). A share of the
// start and stop calls hand their notification to the reporters and then
// throw, so that the client's disarming of a refused request races with a
// report that may already have begun. Then the test reports part of what is
// left, disconnects with requests still outstanding and reports the rest
// after the client is gone.
//
// Replaying: the operation sequences come from JEQ_STRESS_SEED (printed; a
// fixed seed when unset). A seed replays each thread's own sequence of
// operations and choices, not their interleaving, which is the scheduler's:
// a failure may need several runs with its seed to come back. A failure
// prints the seed and, per thread, the index of the operation it was at.
//
// Reports come in three kinds. An ordered report runs alone (inline ones and
// those of the test's thread always are), so right after it the flag is what
// it decided: only reports write the flag. Concurrent reports of the two
// reporter threads run at the same time as each other, on different
// notifications; they are checked only by their completions and by the
// flag's final value after an ordered report. A paired report is one
// notification reported by both reporter threads at once, released together
// by a barrier while no other report runs: exactly one of the two runs the
// callback (none, if the request was refused and disarmed first) and the
// other is refused.
//
// The test asserts behaviour only. Which races a run happened to reach
// (overlapping reports, refused requests whose report began before or after
// the disarm, paired reports) depends on the scheduler; it is printed, not
// required. The interleavings that must be covered are forced, one by one,
// in the notification and module suites.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/function.hpp>

#include "configure_action.h"
#include "configure_action_module.h"
#include "jeq/test/action_server.h"
#include "jeq/test/call_depth.h"
#include "jeq/test/fake_engine_info.h"
#include "jeq/test/fake_transition_server.h"
#include "jeq/test/module_peer.h"
#include "jeq/test/report_once.h"
#include "jeq/test/spin_barrier.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"
#include "qel/platform/trace.h"

namespace jeq::reliability {
namespace {

using jeq::test::CallDepth;
using jeq::test::FakeEngineInfo;
using jeq::test::FakeTransitionServer;
using jeq::test::reportOnce;
using jeq::test::ReportOutcome;
using jeq::test::RequestKind;
using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ITransitionActionClient;
using qel::dvcprx::jeq::ModulePeer;
using qel::iface::eii::IServerDoneNotification;
using qel::platform::LifecycleStep;

constexpr unsigned kDefaultSeed = 20261222;
constexpr unsigned kServerThreads = 3;
constexpr unsigned kReporterThreads = 2;
constexpr int kOpsPerServerThread = 25000;
// Requests the test itself makes just before disconnecting, so that some
// are surely outstanding then.
constexpr int kFinalRequests = 16;
constexpr std::chrono::seconds kGenerousTimeout{60};
// Share of start and stop calls on the server threads that hand their
// notification to the reporters and then throw.
constexpr double kRefusedShare = 0.04;
// Share of the reporter threads' reports made concurrently, and of those
// the share made by both reporters on one notification.
constexpr double kConcurrentShare = 0.5;
constexpr double kPairedShare = 0.3;
// How long a reporter about to make a concurrent report waits for the other
// reporter to be about to make one too, and how long a refusing start or stop
// waits for a reporter to take its notification before it throws.
constexpr std::chrono::microseconds kRendezvous{50};

// Per thread: the source of the action server's choices for calls made on
// a server thread, and the completion id that thread passes to
// performAction.
thread_local std::mt19937* tRandom = nullptr;
thread_local int tDoneId = -1;
// Per thread: whether the thread is inside performAction or serverDone.
thread_local CallDepth tInsideModule;
// Per thread: its index among the server threads, or -1.
thread_local int tServerThread = -1;

// Where each server thread is, for the failure message that lets a run be
// replayed: the seed and the index of the operation each thread was at.
class Progress {
 public:
  void begin(unsigned seed) {
    seed_ = seed;
    for (auto& at : at_) {
      at.store(-1);
    }
  }
  void at(int thread, int operation) {
    at_[static_cast<std::size_t>(thread)].store(operation, std::memory_order_relaxed);
  }
  // "JEQ_STRESS_SEED=N; server thread 0 at operation i, ..."; any thread.
  [[nodiscard]] std::string describe() const {
    std::ostringstream text;
    text << "JEQ_STRESS_SEED=" << seed_ << "; ";
    for (std::size_t i = 0; i < at_.size(); ++i) {
      text << (i == 0 ? "" : ", ") << "server thread " << i << " at operation "
           << at_[i].load(std::memory_order_relaxed);
    }
    if (tServerThread >= 0) {
      text << "; seen on server thread " << tServerThread;
    }
    return text.str();
  }

 private:
  // Written by begin() before the threads start.
  unsigned seed_ = 0;
  std::array<std::atomic<int>, kServerThreads> at_{};
};

Progress gProgress;

// What a refusing start or stop throws, after it handed the notification on.
class Refused : public std::runtime_error {
 public:
  Refused() : std::runtime_error("the action server refused the request after taking it") {}
};

unsigned stressSeed() {
  // Read once on the main thread, before any thread of the test starts.
  const char* text = std::getenv("JEQ_STRESS_SEED");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') {
    return kDefaultSeed;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0') {
    ADD_FAILURE() << "JEQ_STRESS_SEED=\"" << text
                  << "\" is not a decimal number; unset it or give one, e.g. JEQ_STRESS_SEED=42";
    return kDefaultSeed;
  }
  return static_cast<unsigned>(value);
}

// The completions handed to performAction, by id: which ones a report
// posted, and which ones ran, how often and where. An empty completion
// "runs" when the active object reports that its execute() threw.
class Completions {
 public:
  explicit Completions(std::size_t capacity)
      : runs_(capacity), expected_(capacity), empty_(capacity) {}

  // A fresh id, of an empty completion if `empty`. Any thread.
  int add(bool empty = false) {
    const int id = next_.fetch_add(1);
    if (static_cast<std::size_t>(id) >= runs_.size()) {
      throw std::length_error("more completions than the stress test made room for");
    }
    empty_[static_cast<std::size_t>(id)] = empty;
    return id;
  }

  boost::function<void()> done(int id) {
    if (empty_[static_cast<std::size_t>(id)]) {
      return {};
    }
    return [this, id] { ran(id); };
  }

  // The active object reported an execute() that threw. Its thread, inside
  // the trace sink.
  void emptyRan() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++emptyRan_;
    ++ranTotal_;
    changed_.notify_all();
  }

  // A report posted completion `id`. Reporting thread, under the report lock.
  void expect(int id) {
    expected_[static_cast<std::size_t>(id)].fetch_add(1);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++expectedTotal_;
  }

  // Waits until as many completions ran as were posted.
  bool waitForPosted() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGenerousTimeout,
                             [this] { return ranTotal_ >= expectedTotal_; });
  }

  // Checks each completion ran exactly as often as it was posted (once or
  // never), all on one active-object thread, none inside the module.
  void check() const {
    int mismatches = 0;
    int emptyPosted = 0;
    for (std::size_t id = 0; id < runs_.size(); ++id) {
      const int runs = runs_[id].load();
      const int expected = expected_[id].load();
      if (empty_[id]) {
        emptyPosted += expected;
      }
      if (runs != (empty_[id] ? 0 : expected) || expected > 1) {
        ++mismatches;
        ADD_FAILURE() << "completion " << id << " posted " << expected << " time(s), ran " << runs;
      }
      if (mismatches > 10) {
        return;
      }
    }
    EXPECT_EQ(offActiveObject_.load(), 0) << "completions ran off the active object's thread";
    EXPECT_EQ(insideModule_.load(), 0) << "completions ran inside performAction or serverDone";
    const std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_LE(threads_.size(), 1U) << "completions ran on more than one thread";
    EXPECT_EQ(emptyRan_, emptyPosted) << "empty completions posted and reported differ";
  }

  int posted() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return expectedTotal_;
  }
  int made() const { return next_.load(); }

 private:
  // Active object's thread.
  void ran(int id) {
    if (!qel::platform::onActiveObjectThread()) {
      offActiveObject_.fetch_add(1);
    }
    if (tInsideModule.inside()) {
      insideModule_.fetch_add(1);
    }
    runs_[static_cast<std::size_t>(id)].fetch_add(1);
    const std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    ++ranTotal_;
    changed_.notify_all();
  }

  std::atomic<int> next_{0};
  std::vector<std::atomic<int>> runs_;
  std::vector<std::atomic<int>> expected_;
  // Written by add() before the id is handed out.
  std::vector<std::atomic<bool>> empty_;
  std::atomic<int> offActiveObject_{0};
  std::atomic<int> insideModule_{0};
  // Guards the fields below it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int expectedTotal_ = 0;
  int ranTotal_ = 0;
  int emptyRan_ = 0;
  std::set<std::thread::id> threads_;
};

struct Held {
  RequestKind kind = RequestKind::start;
  int doneId = -1;
  // Whether the start or stop call that handed it over threw.
  bool refused = false;
  std::shared_ptr<IServerDoneNotification> notification;
};

// Figures of one run, for the report line and the checks.
struct Tally {
  int reports = 0;
  int inlineReports = 0;
  int secondReports = 0;
  int lateReports = 0;
  int flagMismatches = 0;
  int secondReportsAccepted = 0;
  int secondReportsChangedFlag = 0;
  int lateReportsFailed = 0;
  int concurrentReports = 0;
  // Concurrent reports during which the other reporter was inside
  // serverDone too.
  int overlaps = 0;
  int refused = 0;
  // Refused requests whose report began before the client disarmed them
  // (the report ran whole), and those whose report found them disarmed.
  int refusedReportBegun = 0;
  int refusedReportNotBegun = 0;
  // Notifications reported by both reporter threads at once, and those of
  // them where not exactly one report ran the callback (a refused request
  // may have none).
  int pairedReports = 0;
  int pairedFaults = 0;
  // Where the first flag mismatch was seen; empty if none.
  std::string firstMismatch;
};

// The action server's policy of this test, thread-safe. Each request is
// reported inside the call with some probability (drawn from the calling
// server thread's random source), otherwise kept until a reporter takes it;
// a share of the calls throw after handing the request over. Ordered reports
// hold reportLock_ exclusively, concurrent ones share it.
class StressRequests {
 public:
  explicit StressRequests(Completions& completions) : completions_(completions) {}

  void watchClient(std::weak_ptr<AConfigureActionClient> client) {
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    client_ = std::move(client);
  }

  // From now on reports find the client gone and must change nothing.
  void clientGone() {
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    clientGone_ = true;
  }

  // Takes one outstanding request at random and reports it, twice with
  // probability `twice`, concurrently with the other reporter with
  // probability kConcurrentShare. Waits for one until `stop` is set; answers
  // false when there was none to take.
  bool reportOne(std::mt19937& random, double twice, const std::atomic<bool>& stop) {
    Held held;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_.wait_for(lock, kGenerousTimeout,
                        [&] { return pairOpen_ || !outstanding_.empty() || stop; });
      if (pairOpen_) {
        joinPair(lock);
        return true;
      }
      if (stop || outstanding_.empty()) {
        return false;
      }
      std::uniform_int_distribution<std::size_t> pick(0, outstanding_.size() - 1);
      const std::size_t index = pick(random);
      std::swap(outstanding_[index], outstanding_.back());
      held = std::move(outstanding_.back());
      outstanding_.pop_back();
      ++taken_;
    }
    std::bernoulli_distribution again(twice);
    std::bernoulli_distribution concurrent(kConcurrentShare);
    std::bernoulli_distribution paired(kPairedShare);
    const bool reportTwice = again(random);
    const bool reportConcurrent = concurrent(random);
    if (reportConcurrent && paired(random)) {
      reportPaired(held);
      return true;
    }
    if (reportConcurrent) {
      const std::shared_lock<std::shared_mutex> lock(reportLock_);
      reportConcurrently(held, reportTwice);
      return true;
    }
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    reportLocked(held, reportTwice);
    return true;
  }

  // Reports the first `count` outstanding requests, twice each, on the
  // calling thread.
  void reportSome(std::size_t count) {
    std::vector<Held> taken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      count = std::min(count, outstanding_.size());
      taken.assign(std::make_move_iterator(outstanding_.begin()),
                   std::make_move_iterator(outstanding_.begin() + static_cast<long>(count)));
      outstanding_.erase(outstanding_.begin(), outstanding_.begin() + static_cast<long>(count));
    }
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    for (Held& held : taken) {
      reportLocked(held, true);
    }
  }

  // A reporter thread ends: from now on no pair waits for it. Its thread.
  void reporterLeaves() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++reportersGone_;
    pairChanged_.notify_all();
  }

  // Wakes reporters waiting in reportOne.
  void wakeReporters() {
    const std::lock_guard<std::mutex> lock(mutex_);
    arrived_.notify_all();
  }

  std::size_t outstanding() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.size();
  }

  // The decision of the last report that decided the flag while the client
  // was alive (false if none), unless a concurrent report came after it:
  // then nothing, as the order of concurrent writes is unknown.
  std::optional<bool> lastDecision() const {
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    if (lastWasConcurrent_) {
      return std::nullopt;
    }
    return lastDecision_;
  }
  Tally tally() const {
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    return tally_;
  }

  // Whether every notification ever handed over has been freed.
  bool allNotificationsFreed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(watches_.begin(), watches_.end(),
                       [](const auto& watch) { return watch.expired(); });
  }

 protected:
  // The core's hand-over of a start or stop.
  void accept(RequestKind kind, std::shared_ptr<IServerDoneNotification> notification) {
    Held held{kind, kind == RequestKind::start ? tDoneId : -1, false, std::move(notification)};
    bool reportNow = false;
    long takenBefore = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      watches_.push_back(held.notification);
      if (tRandom != nullptr) {
        std::bernoulli_distribution refuse(kRefusedShare);
        std::bernoulli_distribution inside(0.3);
        held.refused = refuse(*tRandom);
        reportNow = !held.refused && inside(*tRandom);
      }
      if (!reportNow) {
        const bool refused = held.refused;
        outstanding_.push_back(std::move(held));
        arrived_.notify_one();
        takenBefore = taken_;
        if (!refused) {
          return;
        }
      }
    }
    if (!reportNow) {
      refuseAfterHandOver(takenBefore);
    }
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    countInline();
    reportLocked(held, false);
  }

  // Gives a reporter a moment to take the request just handed over (the
  // reporters had taken `takenBefore` until then), then throws.
  void refuseAfterHandOver(long takenBefore) {
    {
      const std::lock_guard<std::mutex> lock(tallyMutex_);
      ++tally_.refused;
    }
    const auto until = std::chrono::steady_clock::now() + kRendezvous;
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ != takenBefore) {
          break;
        }
      }
      std::this_thread::yield();
    }
    throw Refused();
  }

  void countInline() {
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    ++tally_.inlineReports;
  }

  // Calls serverDone once. A refused request may find its notification
  // disarmed (its report had not begun): that is counted and answered false.
  bool firstReport(const Held& held) {
    const CallDepth::Scope inside(tInsideModule);
    if (!held.refused) {
      held.notification->serverDone();
      return true;
    }
    try {
      held.notification->serverDone();
    } catch (const std::bad_function_call&) {
      const std::lock_guard<std::mutex> lock(tallyMutex_);
      ++tally_.refusedReportNotBegun;
      return false;
    }
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    ++tally_.refusedReportBegun;
    return true;
  }

  // Books a report that ran whole: its completion is owed, and, for an
  // ordered report, the flag must be what it decided.
  void booked(const Held& held, const AConfigureActionClient* client, bool ordered) {
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    if (clientGone_) {
      ++tally_.lateReports;
      return;
    }
    ++tally_.reports;
    lastWasConcurrent_ = !ordered;
    lastDecision_ = held.kind == RequestKind::start;
    if (ordered && client != nullptr && ModulePeer::isConfigured(*client) != lastDecision_) {
      if (tally_.flagMismatches++ == 0) {
        tally_.firstMismatch = gProgress.describe();
      }
    }
    if (held.kind == RequestKind::start) {
      completions_.expect(held.doneId);
    }
  }

  // Books a report that found its refused request disarmed: nothing is owed.
  void bookedDisarmed() {
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    if (clientGone_) {
      ++tally_.lateReports;
    }
  }

  // reportLock_ held exclusively.
  void reportLocked(Held& held, bool twice) {
    const std::shared_ptr<AConfigureActionClient> client = clientGone_ ? nullptr : client_.lock();
    if (firstReport(held)) {
      booked(held, client.get(), true);
    } else {
      bookedDisarmed();
    }
    if (twice) {
      reportAgain(held, client.get(), true);
    }
    held.notification.reset();
  }

  // reportLock_ shared: the other reporter may be reporting another
  // notification at the same moment. Meets it first, for a short while, so
  // that the two reports overlap more often than by chance.
  void reportConcurrently(Held& held, bool twice) {
    const std::shared_ptr<AConfigureActionClient> client = clientGone_ ? nullptr : client_.lock();
    meetOtherReporter();
    const int othersBefore = inServerDone_.fetch_add(1);
    const bool ran = firstReport(held);
    const int othersAfter = inServerDone_.fetch_sub(1) - 1;
    {
      const std::lock_guard<std::mutex> lock(tallyMutex_);
      ++tally_.concurrentReports;
      if (othersBefore > 0 || othersAfter > 0) {
        ++tally_.overlaps;
      }
    }
    if (ran) {
      booked(held, client.get(), false);
    } else {
      bookedDisarmed();
    }
    if (twice) {
      reportAgain(held, client.get(), false);
    }
    held.notification.reset();
  }

  // Reports `held` from this thread and the other reporter thread at once.
  // Opens a pair for the other reporter to join and waits for it; if it has
  // ended, reports alone instead. mutex_ not held.
  void reportPaired(Held& held) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The other reporter may have opened a pair of its own meanwhile.
      while (pairOpen_) {
        joinPair(lock);
      }
      pairOpen_ = true;
      pairNotification_ = held.notification;
      arrived_.notify_all();
      pairChanged_.wait(lock, [this] { return pairJoined_ || reportersGone_ > 0; });
      if (!pairJoined_) {
        pairOpen_ = false;
        pairNotification_.reset();
        lock.unlock();
        const std::unique_lock<std::shared_mutex> alone(reportLock_);
        reportLocked(held, false);
        return;
      }
      pairJoined_ = false;
    }
    // The partner holds nothing while it waits on the barrier, so taking the
    // lock here cannot deadlock; it keeps every other report out of the pair.
    const std::unique_lock<std::shared_mutex> lock(reportLock_);
    const std::shared_ptr<AConfigureActionClient> client = clientGone_ ? nullptr : client_.lock();
    ReportOutcome mine = ReportOutcome::otherError;
    {
      const CallDepth::Scope inside(tInsideModule);
      pairStart_.arriveAndWait();
      mine = reportOnce(*held.notification);
    }
    pairFinish_.arriveAndWait();
    const int ran =
        (mine == ReportOutcome::ran ? 1 : 0) + (partnerOutcome_ == ReportOutcome::ran ? 1 : 0);
    const int refused = (mine == ReportOutcome::refused ? 1 : 0) +
                        (partnerOutcome_ == ReportOutcome::refused ? 1 : 0);
    bookPaired(held, client.get(), ran, refused);
    held.notification.reset();
  }

  // Joins the open pair: reports its notification together with the
  // reporter that opened it. Called with `lock` on mutex_, which it gives up
  // while reporting and takes again before it returns.
  void joinPair(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<IServerDoneNotification> notification = std::move(pairNotification_);
    pairOpen_ = false;
    pairJoined_ = true;
    pairChanged_.notify_all();
    lock.unlock();
    {
      const CallDepth::Scope inside(tInsideModule);
      pairStart_.arriveAndWait();
      partnerOutcome_ = reportOnce(*notification);
    }
    notification.reset();
    pairFinish_.arriveAndWait();
    lock.lock();
  }

  // Books a paired report in which `ran` reports ran the callback and
  // `refused` were refused. reportLock_ held exclusively.
  void bookPaired(const Held& held, const AConfigureActionClient* client, int ran, int refused) {
    {
      const std::lock_guard<std::mutex> lock(tallyMutex_);
      ++tally_.pairedReports;
      const bool exactlyOne = ran == 1 && refused == 1;
      const bool disarmed = held.refused && ran == 0 && refused == 2;
      if (!exactlyOne && !disarmed) {
        ++tally_.pairedFaults;
        ADD_FAILURE() << "one notification reported by two threads at once: " << ran
                      << " report(s) ran the callback, " << refused << " refused, expected 1 and "
                      << "1; " << gProgress.describe();
      }
      if (held.refused) {
        ++(ran > 0 ? tally_.refusedReportBegun : tally_.refusedReportNotBegun);
      }
    }
    if (ran > 0) {
      booked(held, client, true);
    } else {
      bookedDisarmed();
    }
  }

  void meetOtherReporter() {
    const int arrival = meeting_.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + kRendezvous;
    while (meeting_.load() < arrival + 2 - arrival % 2 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }

  // A second serverDone must throw std::bad_function_call; for an ordered
  // report it must also leave the flag alone.
  void reportAgain(Held& held, const AConfigureActionClient* client, bool ordered) {
    const bool before = client != nullptr && ModulePeer::isConfigured(*client);
    bool accepted = false;
    try {
      const CallDepth::Scope inside(tInsideModule);
      held.notification->serverDone();
      accepted = true;
    } catch (const std::bad_function_call&) {
      // The notification is spent, as it must be.
    }
    const std::lock_guard<std::mutex> lock(tallyMutex_);
    ++tally_.secondReports;
    if (accepted) {
      ++tally_.secondReportsAccepted;
    }
    if (ordered && client != nullptr && ModulePeer::isConfigured(*client) != before) {
      ++tally_.secondReportsChangedFlag;
    }
  }

  Completions& completions_;
  // Guards outstanding_, taken_ and watches_.
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Held> outstanding_;
  // How many requests reporters have taken from outstanding_.
  long taken_ = 0;
  std::vector<std::weak_ptr<IServerDoneNotification>> watches_;
  // Held exclusively by ordered reports, shared by concurrent ones; guards
  // client_ and clientGone_ (written only under the exclusive hold).
  mutable std::shared_mutex reportLock_;
  std::weak_ptr<AConfigureActionClient> client_;
  bool clientGone_ = false;
  // The open pair: set by the reporter that opens it, taken by the one that
  // joins. Guarded by mutex_.
  std::condition_variable pairChanged_;
  bool pairOpen_ = false;
  bool pairJoined_ = false;
  std::shared_ptr<IServerDoneNotification> pairNotification_;
  int reportersGone_ = 0;
  // Release the two reports of a pair together, and let its opener read the
  // joiner's outcome, which the joiner writes before the finish barrier.
  jeq::test::SpinBarrier pairStart_{2};
  jeq::test::SpinBarrier pairFinish_{2};
  ReportOutcome partnerOutcome_ = ReportOutcome::otherError;
  // Reporters inside serverDone of a concurrent report, and arrivals at the
  // rendezvous before one.
  std::atomic<int> inServerDone_{0};
  std::atomic<int> meeting_{0};
  // Guards the fields below it.
  mutable std::mutex tallyMutex_;
  bool lastDecision_ = false;
  bool lastWasConcurrent_ = false;
  Tally tally_;
};

using StressActionServer = jeq::test::ActionServer<StressRequests>;

// What the server threads did and saw.
struct ServerFigures {
  std::atomic<int> operations{0};
  std::atomic<int> evaluations{0};
  std::atomic<int> wrongVerdicts{0};
  std::atomic<int> failures{0};
  std::atomic<int> refused{0};
};

void runServerThread(ITransitionActionClient& client, Completions& completions, int index,
                     unsigned seed, const std::shared_future<void>& go, ServerFigures& figures) {
  tServerThread = index;
  std::mt19937 random(seed);
  // A source of its own for the server's choices, so that this thread's
  // operations do not depend on how often the server was called.
  std::mt19937 serverChoices(seed ^ 0x9e3779b9U);
  tRandom = &serverChoices;
  constexpr std::array<int, 8> kStates = {-1, 0, 1, 2, 3, 6, 7, 8};
  constexpr std::array<int, 4> kResetStates = {1, 7, 3, 0};
  std::uniform_int_distribution<int> pickOperation(0, 9);
  std::uniform_int_distribution<std::size_t> pickState(0, kStates.size() - 1);
  std::uniform_int_distribution<std::size_t> pickReset(0, kResetStates.size() - 1);
  std::bernoulli_distribution emptyDone(0.1);
  go.wait();
  for (int i = 0; i < kOpsPerServerThread; ++i) {
    gProgress.at(index, i);
    const int operation = pickOperation(random);
    try {
      if (operation < 4) {
        const int state = kStates[pickState(random)];
        figures.evaluations.fetch_add(1);
        if (client.evaluateState(state) && state != 3) {
          figures.wrongVerdicts.fetch_add(1);
          ADD_FAILURE() << "evaluateState(" << state << ") answered true; " << gProgress.describe();
        }
      } else if (operation < 7) {
        const int id = completions.add(emptyDone(random));
        tDoneId = id;
        const CallDepth::Scope inside(tInsideModule);
        client.performAction(kStates[pickState(random)], completions.done(id));
      } else {
        client.stateChanged(kResetStates[pickReset(random)]);
      }
    } catch (const Refused&) {
      figures.refused.fetch_add(1);
    } catch (const std::exception& error) {
      figures.failures.fetch_add(1);
      ADD_FAILURE() << "server thread: " << error.what() << "; " << gProgress.describe();
    }
    figures.operations.fetch_add(1);
  }
  tRandom = nullptr;
  tServerThread = -1;
}

void runReporterThread(StressActionServer& actions, unsigned seed, const std::atomic<bool>& stop) {
  std::mt19937 random(seed);
  while (actions.reportOne(random, 0.2, stop)) {
  }
  actions.reporterLeaves();
}

// Puts the platform back as it was and, before the test's objects go, waits
// until the active objects have run what they hold.
class PlatformRestore {
 public:
  PlatformRestore() = default;
  ~PlatformRestore() {
    qel::platform::waitForNoActiveObjects(kGenerousTimeout);
    qel::platform::setTraceLevel(0);
    qel::platform::setTraceSink({});
    qel::platform::setEngineInformation(nullptr);
    qel::platform::setTransitionActionServer(nullptr);
  }
  PlatformRestore(const PlatformRestore&) = delete;
  PlatformRestore& operator=(const PlatformRestore&) = delete;
};

TEST(ConcurrencyStress, EveryReportPostsOneCompletionAndTheLastReportDecidesTheFlag) {
  const unsigned seed = stressSeed();
  std::printf("stress: JEQ_STRESS_SEED=%u (set it to replay these operation sequences)\n", seed);
  ::testing::Test::RecordProperty("JEQ_STRESS_SEED", std::to_string(seed));
  gProgress.begin(seed);

  Completions completions(kServerThreads * kOpsPerServerThread + kFinalRequests);
  std::atomic<int> traceRecords{0};
  std::atomic<int> badTraceRecords{0};
  auto actions = std::make_shared<StressActionServer>(completions);
  auto server = std::make_shared<FakeTransitionServer>();
  const PlatformRestore restore;
  qel::platform::setObjectFactory(nullptr);
  qel::platform::setEngineInformation(std::make_shared<FakeEngineInfo>(actions));
  qel::platform::setTransitionActionServer(server);
  qel::platform::setTraceSink([&](const qel::platform::TraceRecord& record) {
    if (record.component == "AO") {
      completions.emptyRan();
      return;
    }
    traceRecords.fetch_add(1);
    if (record.message != "AConfigureActionClient has SOMETHING_TO_DO." &&
        record.message != "AConfigureActionClient has NOTHING_TO_DO.") {
      badTraceRecords.fetch_add(1);
    }
  });
  qel::platform::setTraceLevel(2);

  ConfigureActionModule module;
  qel::iface::kul2::IModule* handle =
      qel::iface::kul2::Module::GetModule(ConfigureActionModule::kName);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->runStep(LifecycleStep::connectModule));
  const std::weak_ptr<AConfigureActionClient> watch = ModulePeer::client(module);
  actions->watchClient(watch);

  ServerFigures figures;
  {
    const std::shared_ptr<ITransitionActionClient> client = server->client();
    ASSERT_NE(client, nullptr);
    std::atomic<bool> stopReporters{false};
    std::promise<void> start;
    const std::shared_future<void> go = start.get_future().share();
    std::vector<std::thread> reporters;
    for (unsigned i = 0; i < kReporterThreads; ++i) {
      reporters.emplace_back(runReporterThread, std::ref(*actions), seed * 31U + 100U + i,
                             std::cref(stopReporters));
    }
    std::vector<std::thread> servers;
    for (unsigned i = 0; i < kServerThreads; ++i) {
      servers.emplace_back(runServerThread, std::ref(*client), std::ref(completions),
                           static_cast<int>(i), seed * 31U + i, go, std::ref(figures));
    }
    start.set_value();
    for (auto& thread : servers) {
      thread.join();
    }
    stopReporters = true;
    actions->wakeReporters();
    for (auto& thread : reporters) {
      thread.join();
    }
    for (int i = 0; i < kFinalRequests; ++i) {
      const int id = completions.add();
      tDoneId = id;
      const CallDepth::Scope inside(tInsideModule);
      client->performAction(3, completions.done(id));
    }
  }
  {
    const std::shared_ptr<AConfigureActionClient> client = watch.lock();
    ASSERT_NE(client, nullptr);
    if (const std::optional<bool> decision = actions->lastDecision()) {
      EXPECT_EQ(ModulePeer::isConfigured(*client), *decision);
    }
    actions->reportSome(actions->outstanding() / 2);
    const std::optional<bool> decision = actions->lastDecision();
    ASSERT_TRUE(decision.has_value()) << "the test's own reports are ordered";
    EXPECT_EQ(ModulePeer::isConfigured(*client), *decision);
  }
  ASSERT_TRUE(completions.waitForPosted()) << "posted completions did not all run";
  const std::size_t leftForLate = actions->outstanding();
  EXPECT_GE(leftForLate, 1U) << "no request was outstanding at disconnect";

  ASSERT_TRUE(handle->runStep(LifecycleStep::disconnectModule));
  EXPECT_TRUE(watch.expired()) << "the client outlived its disconnect";
  actions->clientGone();
  ASSERT_TRUE(qel::platform::waitForNoActiveObjects(kGenerousTimeout));
  const int postedBeforeLate = completions.posted();
  actions->reportSome(leftForLate);
  EXPECT_EQ(completions.posted(), postedBeforeLate);
  EXPECT_EQ(actions->outstanding(), 0U);

  completions.check();
  EXPECT_TRUE(actions->allNotificationsFreed()) << "a notification outlived its report";
  const Tally tally = actions->tally();
  EXPECT_EQ(tally.flagMismatches, 0)
      << "the flag differed from what the report just decided, first at " << tally.firstMismatch;
  EXPECT_EQ(tally.secondReportsAccepted, 0) << "a second report did not throw";
  EXPECT_EQ(tally.secondReportsChangedFlag, 0) << "a second report changed the flag";
  EXPECT_EQ(tally.lateReports, static_cast<int>(leftForLate));
  EXPECT_EQ(figures.wrongVerdicts.load(), 0) << "evaluateState said yes to a state other than 3";
  EXPECT_EQ(figures.failures.load(), 0);
  EXPECT_EQ(traceRecords.load(), figures.evaluations.load());
  EXPECT_EQ(badTraceRecords.load(), 0);
  EXPECT_EQ(figures.refused.load(), tally.refused);
  EXPECT_EQ(tally.refusedReportBegun + tally.refusedReportNotBegun, tally.refused)
      << "a refused request was never reported";
  EXPECT_EQ(tally.pairedFaults, 0) << "a notification reported twice at once ran twice or never";
  std::printf(
      "stress: %d server operations, %d completions made, %d reports (%d inside start/stop, "
      "%d repeated), %d completions posted and run, %d late reports after the client was gone\n",
      figures.operations.load() + kFinalRequests, completions.made(), tally.reports,
      tally.inlineReports, tally.secondReports, completions.posted(), tally.lateReports);
  std::printf(
      "stress: reached %d concurrent reports, %d of them overlapping another; %d notifications "
      "reported by two threads at once; %d refused requests, %d with a report already begun, %d "
      "found disarmed\n",
      tally.concurrentReports, tally.overlaps, tally.pairedReports, tally.refused,
      tally.refusedReportBegun, tally.refusedReportNotBegun);
  if (::testing::Test::HasFailure()) {
    std::printf("stress: FAILED; to replay: %s\n", gProgress.describe().c_str());
  }
}

// A completion may hold the last reference to its client (a server's done
// that keeps the client it belongs to). The client then dies on its active
// object's thread, which so drops the last reference to itself.
TEST(ConcurrencyStress, AClientReleasedByItsOwnCompletionDiesOnTheActiveObjectsThread) {
  Completions completions(1);
  auto actions = std::make_shared<StressActionServer>(completions);
  auto server = std::make_shared<FakeTransitionServer>();
  const PlatformRestore restore;
  qel::platform::setObjectFactory(nullptr);
  qel::platform::setEngineInformation(std::make_shared<FakeEngineInfo>(actions));
  qel::platform::setTransitionActionServer(server);

  ConfigureActionModule module;
  qel::iface::kul2::IModule* handle =
      qel::iface::kul2::Module::GetModule(ConfigureActionModule::kName);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->runStep(LifecycleStep::connectModule));
  const std::weak_ptr<AConfigureActionClient> watch = ModulePeer::client(module);

  std::promise<void> disconnected;
  const std::shared_future<void> afterDisconnect = disconnected.get_future().share();
  std::promise<bool> ranOnActiveObject;
  std::future<bool> ran = ranOnActiveObject.get_future();
  {
    std::shared_ptr<ITransitionActionClient> client = server->client();
    ASSERT_NE(client, nullptr);
    const boost::function<void()> done = [client, afterDisconnect, &ranOnActiveObject] {
      afterDisconnect.wait_for(kGenerousTimeout);
      ranOnActiveObject.set_value(qel::platform::onActiveObjectThread());
    };
    tDoneId = completions.add();
    client->performAction(3, done);
  }
  actions->reportSome(1);

  ASSERT_TRUE(handle->runStep(LifecycleStep::disconnectModule));
  EXPECT_FALSE(watch.expired()) << "the queued completion should still hold the client";
  disconnected.set_value();
  ASSERT_EQ(ran.wait_for(kGenerousTimeout), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  ASSERT_TRUE(qel::platform::waitForNoActiveObjects(kGenerousTimeout))
      << "an active object whose last reference went on its own thread never ended";
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(actions->allNotificationsFreed());
}

}  // namespace
}  // namespace jeq::reliability
