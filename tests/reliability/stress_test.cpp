// Concurrency stress of one configure client, connected through the module,
// with the platform's threaded active object running the completions.
//
// Several transition-server threads call evaluateState, performAction and
// stateChanged in random order while reporter threads report the requests
// (some from inside start or stop, some later, some twice). Then the test
// reports part of what is left, disconnects with requests still outstanding
// and reports the rest after the client is gone.
//
// The operation sequences come from JEQ_STRESS_SEED (printed; a fixed seed
// when unset). The interleaving of the threads is the scheduler's, so a seed
// reproduces what each thread does, not the order in which the threads meet.
//
// Reports are serialised by the fake action server (one at a time, inline
// ones too), so that "the last report" is well defined: only reports write
// the flag, so right after each report the flag is what that report decided.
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
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/function.hpp>

#include "configure_action.h"
#include "configure_action_module.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/connector.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/module_framework.h"
#include "qel/platform/trace.h"

namespace jeq::reliability {
namespace {

using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ITransitionActionClient;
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

// Per thread: the source of the action server's choices for calls made on
// a server thread, and the completion id that thread passes to
// performAction.
thread_local std::mt19937* tRandom = nullptr;
thread_local int tDoneId = -1;
// Per thread: whether the thread is inside performAction or serverDone.
thread_local int tInsideModule = 0;

class InsideModule {
 public:
  InsideModule() { ++tInsideModule; }
  ~InsideModule() { --tInsideModule; }
  InsideModule(const InsideModule&) = delete;
  InsideModule& operator=(const InsideModule&) = delete;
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
    if (tInsideModule > 0) {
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

enum class Kind { start, stop };

struct Held {
  Kind kind = Kind::start;
  int doneId = -1;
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
};

// A thread-safe action server. Each request is reported inside the call with
// some probability (drawn from the calling server thread's random source),
// otherwise kept until a reporter takes it. Reports run one at a time.
class StressActionServer : public qel::iface::eii::IActionServer {
 public:
  explicit StressActionServer(Completions& completions) : completions_(completions) {}

  void start(std::shared_ptr<IServerDoneNotification> notification) override {
    accept(Kind::start, std::move(notification));
  }
  void stop(std::shared_ptr<IServerDoneNotification> notification) override {
    accept(Kind::stop, std::move(notification));
  }

  void watchClient(std::weak_ptr<AConfigureActionClient> client) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    client_ = std::move(client);
  }

  // From now on reports find the client gone and must change nothing.
  void clientGone() {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    clientGone_ = true;
  }

  // Takes one outstanding request at random and reports it, twice with
  // probability `twice`. Waits for one until `stop` is set; answers false
  // when there was none to take.
  bool reportOne(std::mt19937& random, double twice, const std::atomic<bool>& stop) {
    Held held;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_.wait_for(lock, kGenerousTimeout, [&] { return !outstanding_.empty() || stop; });
      if (stop || outstanding_.empty()) {
        return false;
      }
      std::uniform_int_distribution<std::size_t> pick(0, outstanding_.size() - 1);
      const std::size_t index = pick(random);
      std::swap(outstanding_[index], outstanding_.back());
      held = std::move(outstanding_.back());
      outstanding_.pop_back();
    }
    std::bernoulli_distribution again(twice);
    const std::lock_guard<std::mutex> lock(reportMutex_);
    reportLocked(held, again(random));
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
    const std::lock_guard<std::mutex> lock(reportMutex_);
    for (Held& held : taken) {
      reportLocked(held, true);
    }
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

  // The decision of the last report made while the client was alive
  // (false if none), and the figures so far.
  bool lastDecision() const {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    return lastDecision_;
  }
  Tally tally() const {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    return tally_;
  }

  // Whether every notification ever handed over has been freed.
  bool allNotificationsFreed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(watches_.begin(), watches_.end(),
                       [](const auto& watch) { return watch.expired(); });
  }

 private:
  void accept(Kind kind, std::shared_ptr<IServerDoneNotification> notification) {
    Held held{kind, kind == Kind::start ? tDoneId : -1, std::move(notification)};
    bool reportNow = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      watches_.push_back(held.notification);
      if (tRandom != nullptr) {
        std::bernoulli_distribution inside(0.3);
        reportNow = inside(*tRandom);
      }
      if (!reportNow) {
        outstanding_.push_back(std::move(held));
        arrived_.notify_one();
        return;
      }
    }
    const std::lock_guard<std::mutex> lock(reportMutex_);
    ++tally_.inlineReports;
    reportLocked(held, false);
  }

  // reportMutex_ held.
  void reportLocked(Held& held, bool twice) {
    const std::shared_ptr<AConfigureActionClient> client = clientGone_ ? nullptr : client_.lock();
    const bool decision = held.kind == Kind::start;
    {
      const InsideModule inside;
      held.notification->serverDone();
    }
    if (clientGone_) {
      ++tally_.lateReports;
    } else {
      ++tally_.reports;
      lastDecision_ = decision;
      if (client && client->isConfigured() != decision) {
        ++tally_.flagMismatches;
      }
      if (held.kind == Kind::start) {
        completions_.expect(held.doneId);
      }
    }
    if (twice) {
      reportAgainLocked(held, client.get());
    }
    held.notification.reset();
  }

  void reportAgainLocked(Held& held, const AConfigureActionClient* client) {
    ++tally_.secondReports;
    const bool before = client != nullptr && client->isConfigured();
    try {
      const InsideModule inside;
      held.notification->serverDone();
      ++tally_.secondReportsAccepted;
    } catch (const std::bad_function_call&) {
      // The notification is spent, as it must be.
    }
    if (client != nullptr && client->isConfigured() != before) {
      ++tally_.secondReportsChangedFlag;
    }
  }

  Completions& completions_;
  // Guards outstanding_ and watches_.
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Held> outstanding_;
  std::vector<std::weak_ptr<IServerDoneNotification>> watches_;
  // Serialises reports; guards the fields below it.
  mutable std::mutex reportMutex_;
  std::weak_ptr<AConfigureActionClient> client_;
  bool clientGone_ = false;
  bool lastDecision_ = false;
  Tally tally_;
};

class StressEngineInfo : public qel::iface::eii::IEngineInformationInterface {
 public:
  explicit StressEngineInfo(std::shared_ptr<StressActionServer> server)
      : server_(std::move(server)) {}
  std::shared_ptr<qel::iface::eii::IActionServer> getActionServer(
      const std::string& /*name*/) override {
    return server_;
  }

 private:
  std::shared_ptr<StressActionServer> server_;
};

// Holds the registered client; its threads are the test's server threads.
class StressTransitionServer : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  void registerClient(std::shared_ptr<ITransitionActionClient> client) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    client_ = std::move(client);
  }
  void unregisterClient(std::shared_ptr<ITransitionActionClient> client) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (client_ == client) {
      client_.reset();
    }
  }
  std::shared_ptr<ITransitionActionClient> client() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<ITransitionActionClient> client_;
};

// What the server threads did and saw.
struct ServerFigures {
  std::atomic<int> operations{0};
  std::atomic<int> evaluations{0};
  std::atomic<int> wrongVerdicts{0};
  std::atomic<int> failures{0};
};

void runServerThread(ITransitionActionClient& client, Completions& completions, unsigned seed,
                     const std::shared_future<void>& go, ServerFigures& figures) {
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
    const int operation = pickOperation(random);
    try {
      if (operation < 4) {
        const int state = kStates[pickState(random)];
        figures.evaluations.fetch_add(1);
        if (client.evaluateState(state) && state != 3) {
          figures.wrongVerdicts.fetch_add(1);
        }
      } else if (operation < 7) {
        const int id = completions.add(emptyDone(random));
        tDoneId = id;
        const InsideModule inside;
        client.performAction(kStates[pickState(random)], completions.done(id));
      } else {
        client.stateChanged(kResetStates[pickReset(random)]);
      }
    } catch (const std::exception& error) {
      figures.failures.fetch_add(1);
      ADD_FAILURE() << "server thread: " << error.what();
    }
    figures.operations.fetch_add(1);
  }
  tRandom = nullptr;
}

void runReporterThread(StressActionServer& actions, unsigned seed, const std::atomic<bool>& stop) {
  std::mt19937 random(seed);
  while (actions.reportOne(random, 0.2, stop)) {
  }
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

  Completions completions(kServerThreads * kOpsPerServerThread + kFinalRequests);
  std::atomic<int> traceRecords{0};
  std::atomic<int> badTraceRecords{0};
  auto actions = std::make_shared<StressActionServer>(completions);
  auto server = std::make_shared<StressTransitionServer>();
  const PlatformRestore restore;
  qel::platform::setObjectFactory(nullptr);
  qel::platform::setEngineInformation(std::make_shared<StressEngineInfo>(actions));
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
  const std::weak_ptr<AConfigureActionClient> watch = module.currentClient();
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
                           seed * 31U + i, go, std::ref(figures));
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
      const InsideModule inside;
      client->performAction(3, completions.done(id));
    }
  }
  {
    const std::shared_ptr<AConfigureActionClient> client = watch.lock();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->isConfigured(), actions->lastDecision());
    actions->reportSome(actions->outstanding() / 2);
    EXPECT_EQ(client->isConfigured(), actions->lastDecision());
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
  EXPECT_EQ(tally.flagMismatches, 0) << "the flag differed from what the report just decided";
  EXPECT_EQ(tally.secondReportsAccepted, 0) << "a second report did not throw";
  EXPECT_EQ(tally.secondReportsChangedFlag, 0) << "a second report changed the flag";
  EXPECT_EQ(tally.lateReports, static_cast<int>(leftForLate));
  EXPECT_EQ(figures.wrongVerdicts.load(), 0) << "evaluateState said yes to a state other than 3";
  EXPECT_EQ(figures.failures.load(), 0);
  EXPECT_EQ(traceRecords.load(), figures.evaluations.load());
  EXPECT_EQ(badTraceRecords.load(), 0);
  std::printf(
      "stress: %d server operations, %d completions made, %d reports (%d inside start/stop, "
      "%d repeated), %d completions posted and run, %d late reports after the client was gone\n",
      figures.operations.load() + kFinalRequests, completions.made(), tally.reports,
      tally.inlineReports, tally.secondReports, completions.posted(), tally.lateReports);
}

// A completion may hold the last reference to its client (a server's done
// that keeps the client it belongs to). The client then dies on its active
// object's thread, which so drops the last reference to itself.
TEST(ConcurrencyStress, AClientReleasedByItsOwnCompletionDiesOnTheActiveObjectsThread) {
  Completions completions(1);
  auto actions = std::make_shared<StressActionServer>(completions);
  auto server = std::make_shared<StressTransitionServer>();
  const PlatformRestore restore;
  qel::platform::setObjectFactory(nullptr);
  qel::platform::setEngineInformation(std::make_shared<StressEngineInfo>(actions));
  qel::platform::setTransitionActionServer(server);

  ConfigureActionModule module;
  qel::iface::kul2::IModule* handle =
      qel::iface::kul2::Module::GetModule(ConfigureActionModule::kName);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->runStep(LifecycleStep::connectModule));
  const std::weak_ptr<AConfigureActionClient> watch = module.currentClient();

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
