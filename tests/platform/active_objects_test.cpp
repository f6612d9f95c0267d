/*
 * Exercises the threaded active object from outside: queue order, release of actions, throwing
 * actions, shutdown, the live and pending counts, sleeping against spinning, and the choice of
 * object factory. Tests feed it small actions built from lambdas, and use promises as gates to
 * hold the worker at a known step while they look at the counts. `drain` marks the point where
 * everything enqueued earlier has run. The later tests stop a thread inside the hand-off through a
 * process-wide hook, or change the process-wide idle policy for a scope, so they must not overlap
 * within one process.
 */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cond_wait_hook.h"
#include "jeq/test/cpu_masks.h"
#include "jeq/test/trace_capture.h"
#include "jeq/test/waits.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/idle_policy.h"

namespace qel::platform {
namespace {

using jeq::test::cpusOfThisThread;
using jeq::test::cpuTimeOf;
using jeq::test::eventually;
using jeq::test::MaskScope;
using jeq::test::pinThisThread;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;

// Upper bound for waits that should end almost at once. It is reached only when something has gone
// wrong, so its length costs a passing run nothing.
constexpr std::chrono::seconds kGenerous{20};

// Runs `run` on execute() and `onRelease` in its destructor.
class FunctionAction : public IAction {
 public:
  explicit FunctionAction(std::function<void()> run, std::function<void()> onRelease = {})
      : run_(std::move(run)), onRelease_(std::move(onRelease)) {}
  // A copy would run `onRelease_` a second time from its own destructor, and the release tests
  // count on one call per action.
  FunctionAction(const FunctionAction&) = delete;
  FunctionAction& operator=(const FunctionAction&) = delete;
  // Runs the callback while the captures of both functions are still alive; they are destroyed
  // after this body. A destructor is noexcept by default, so a callback that throws ends the
  // process.
  ~FunctionAction() override {
    // Most actions are given no release callback, and calling an empty std::function throws
    // std::bad_function_call.
    if (onRelease_) {
      onRelease_();
    }
  }

  void execute() override { run_(); }

 private:
  std::function<void()> run_;
  std::function<void()> onRelease_;
};

std::shared_ptr<IAction> action(std::function<void()> run, std::function<void()> onRelease = {}) {
  return std::make_shared<FunctionAction>(std::move(run), std::move(onRelease));
}

std::shared_ptr<IActiveObject> newActiveObject() {
  return threadedObjectFactory()->createActiveObject();
}

// Enqueues an action that fulfils a promise and waits for it: everything
// enqueued earlier has run by then.
::testing::AssertionResult drain(IActiveObject& object) {
  // Shared with the action because a timeout returns from here while the action may still be
  // queued; a promise on this stack would then dangle. The promise is fulfilled inside execute(),
  // so on return this last action may not have been released yet. Calling it on the object's own
  // thread would wait for itself.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  object.enqueue(action([done] { done->set_value(); }));
  if (ran.wait_for(kGenerous) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "the active object did not run its queue";
  }
  return ::testing::AssertionSuccess();
}

class ActiveObjectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Waits for the threads before reading the count, since a worker may still be releasing its
    // last action when the test body returns. The body's locals, active objects included, are
    // already destroyed at this point.
    EXPECT_TRUE(waitForNoActiveObjects(kGenerous)) << "an active object's thread did not end";
    EXPECT_EQ(pendingActions(), 0U);
  }
};

TEST_F(ActiveObjectTest, RunsActionsInOrderOnOneThreadOfItsOwn) {
  constexpr int kActions = 2000;
  // Plain vectors without a lock: only the object's thread writes them, and the test reads them
  // after `drain` has succeeded and the object is gone.
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<bool> flagged;
  {
    std::shared_ptr<IActiveObject> object = newActiveObject();
    for (int i = 0; i < kActions; ++i) {
      object->enqueue(action([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        flagged.push_back(onActiveObjectThread());
      }));
    }
    ASSERT_TRUE(drain(*object));
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kActions));
  for (int i = 0; i < kActions; ++i) {
    ASSERT_EQ(order[i], i);
    ASSERT_EQ(threads[i], threads.front());
    ASSERT_TRUE(flagged[i]);
  }
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_FALSE(onActiveObjectThread());
}

TEST_F(ActiveObjectTest, KeepsEachProducersOrderUnderConcurrentEnqueues) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 3000;
  // Sized before any thread starts, so the outer vector never reallocates. Producers only pass the
  // index on; the appends all happen on the object's one thread, which is why no lock is needed.
  std::vector<std::vector<int>> seen(kProducers);
  {
    std::shared_ptr<IActiveObject> object = newActiveObject();
    std::vector<std::thread> producers;
    producers.reserve(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&object, &seen, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          object->enqueue(action([&seen, p, i] { seen[p].push_back(i); }));
          // True for i = 0, 512, 1024, 1536, 2048 and 2560, so each producer yields six times in
          // its 3000 enqueues.
          if (i % 512 == 0) {
            // Lets the worker fall asleep now and then, so wake-ups are
            // exercised as well as the spinning hand-off.
            std::this_thread::yield();
          }
        }
      });
    }
    for (std::thread& producer : producers) {
      producer.join();
    }
    ASSERT_TRUE(drain(*object));
  }
  // Only the order within one producer is checked; how the six sequences interleave is left open.
  // The size check comes first so that the indexing below stays in range.
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerProducer)) << "producer " << p;
    for (int i = 0; i < kPerProducer; ++i) {
      ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

TEST_F(ActiveObjectTest, ReleasesEachActionOnItsThreadRightAfterExecute) {
  std::shared_ptr<IActiveObject> object = newActiveObject();
  std::thread::id executedOn;
  std::thread::id releasedOn;
  bool releasedBeforeNext = false;

  auto first = action([&] { executedOn = std::this_thread::get_id(); },
                      [&] { releasedOn = std::this_thread::get_id(); });
  // A weak reference, so that watching does not itself keep the action alive. Any strong reference
  // left in the test would stop it from expiring and make the next action report a late release.
  const std::weak_ptr<IAction> watch = first;
  object->enqueue(std::move(first));
  object->enqueue(action([&] { releasedBeforeNext = watch.expired(); }));
  ASSERT_TRUE(drain(*object));

  EXPECT_TRUE(releasedBeforeNext) << "the action was still held when the next one ran";
  EXPECT_EQ(releasedOn, executedOn);
  EXPECT_NE(releasedOn, std::this_thread::get_id());
}

TEST_F(ActiveObjectTest, SurvivesAndTracesAThrowingAction) {
  jeq::test::TraceCapture capture;
  std::shared_ptr<IActiveObject> object = newActiveObject();
  bool ranAfter = false;
  object->enqueue(action([] { throw std::runtime_error("engine unplugged"); }));
  // Not derived from std::exception, so it needs a handler of its own in the worker; the trace for
  // it is looked up below as "unknown type".
  object->enqueue(action([] { throw 42; }));
  object->enqueue(action([&] { ranAfter = true; }));
  ASSERT_TRUE(drain(*object));

  EXPECT_TRUE(ranAfter);
  const std::vector<TraceRecord> thrown = capture.matching("AO", "engine unplugged");
  ASSERT_EQ(thrown.size(), 1U) << "traced even at trace level 0";
  EXPECT_NE(thrown.front().thread, std::this_thread::get_id());
  EXPECT_EQ(capture.matching("AO", "unknown type").size(), 1U);
}

TEST_F(ActiveObjectTest, RejectsAnEmptyAction) {
  std::shared_ptr<IActiveObject> object = newActiveObject();
  EXPECT_THROW(object->enqueue(nullptr), std::invalid_argument);
  // Shows that the refused call left the queue usable. The fixture's check for zero pending
  // actions also covers a refused action that was counted all the same.
  EXPECT_TRUE(drain(*object));
}

TEST_F(ActiveObjectTest, LastReleaseRunsTheQueueThenJoins) {
  constexpr int kActions = 500;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> ran{0};
  std::shared_ptr<IActiveObject> object = newActiveObject();
  object->enqueue(action([opened] { opened.wait_for(kGenerous); }));
  for (int i = 0; i < kActions; ++i) {
    object->enqueue(action([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
  }
  // The last release below blocks until the queue has run, and the queue stands behind the gate,
  // so some other thread has to open it.
  std::thread opener([&gate] { gate.set_value(); });

  object.reset();
  // A relaxed counter is enough here: the worker has ended and been joined, which orders its
  // increments before this read.
  EXPECT_EQ(ran.load(), kActions) << "queued actions were dropped on the last release";
  // Read once instead of polled, because the release is expected to return only after the thread
  // has ended.
  EXPECT_EQ(liveActiveObjects(), 0U) << "the last release returned before the thread ended";
  opener.join();
}

// Who holds the active object's last reference on its own thread.
enum class LastHolder { executeDropsIt, releasedAction };

void PrintTo(LastHolder holder, std::ostream* os) {
  *os << (holder == LastHolder::executeDropsIt ? "execute drops it" : "released action");
}

class SelfRelease : public ActiveObjectTest, public ::testing::WithParamInterface<LastHolder> {};

TEST_P(SelfRelease, NeitherDeadlocksNorThrowsAndStillDrains) {
  constexpr int kAfter = 200;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Shared ownership throughout, since the worker may be detached and go on running actions after
  // a failed assertion has left the test.
  auto ranAfter = std::make_shared<std::atomic<int>>(0);
  auto lastReleased = std::make_shared<std::promise<void>>();
  std::future<void> ended = lastReleased->get_future();

  // Run by the last holder on the object's thread just before it lets go, so
  // that these actions are still queued when the last reference goes.
  auto enqueueFollowUps = [ranAfter, lastReleased](IActiveObject& object) {
    for (int i = 0; i < kAfter; ++i) {
      object.enqueue(action([ranAfter] { ranAfter->fetch_add(1, std::memory_order_relaxed); }));
    }
    // Signals from its release, not its execution, and is queued last, so `ended` becomes ready
    // only after all 200 counting actions have run.
    object.enqueue(action([] {}, [lastReleased] { lastReleased->set_value(); }));
  };

  std::shared_ptr<IActiveObject> object = newActiveObject();
  object->enqueue(action([opened] { opened.wait_for(kGenerous); }));
  if (GetParam() == LastHolder::executeDropsIt) {
    // The extra level lets the action drop the reference from inside execute(): the lambda's own
    // captures are const, but the pointer that `holder` refers to is not.
    auto holder = std::make_shared<std::shared_ptr<IActiveObject>>(object);
    object->enqueue(action([holder, enqueueFollowUps] {
      enqueueFollowUps(**holder);
      holder->reset();
    }));
  } else {
    // Here the reference lives in the release callback's capture. The destructor body enqueues the
    // follow-ups through `held`, and the capture goes when the members are destroyed just after,
    // so the last reference is dropped inside the action's destructor.
    object->enqueue(action([] {}, [held = object, enqueueFollowUps] { enqueueFollowUps(*held); }));
  }
  // Must come before the gate opens. Otherwise the worker could let go of its reference first, and
  // the last release would happen on this thread instead.
  object.reset();
  gate.set_value();

  ASSERT_EQ(ended.wait_for(kGenerous), std::future_status::ready) << "the queue was not drained";
  ASSERT_TRUE(waitForNoActiveObjects(kGenerous)) << "the detached thread did not end";
  EXPECT_EQ(ranAfter->load(), kAfter);
}

INSTANTIATE_TEST_SUITE_P(Holders, SelfRelease,
                         ::testing::Values(LastHolder::executeDropsIt, LastHolder::releasedAction),
                         [](const ::testing::TestParamInfo<LastHolder>& info) {
                           return info.param == LastHolder::executeDropsIt ? "executeDropsIt"
                                                                           : "releasedAction";
                         });

TEST_F(ActiveObjectTest, CountsEachActionPendingFromItsEnqueueUntilItsRelease) {
  const std::shared_ptr<IActiveObject> object = newActiveObject();
  std::promise<void> firstRuns;
  std::promise<void> opened;
  const std::shared_future<void> open = opened.get_future().share();
  std::promise<std::size_t> seenByThird;
  object->enqueue(action([&firstRuns, open] {
    firstRuns.set_value();
    open.wait();
  }));
  object->enqueue(action([] {}));
  // Runs after the two before it were released and while it is itself still held, so it sees
  // exactly one: itself.
  object->enqueue(action([&seenByThird] { seenByThird.set_value(pendingActions()); }));
  firstRuns.get_future().wait();
  EXPECT_EQ(pendingActions(), 3U) << "one running, two queued";
  opened.set_value();
  EXPECT_EQ(seenByThird.get_future().get(), 1U) << "the two before it were released";
}

TEST_F(ActiveObjectTest, CountsLiveThreadsUntilTheyEnd) {
  const std::size_t before = liveActiveObjects();
  std::vector<std::shared_ptr<IActiveObject>> objects;
  objects.reserve(3);
  for (int i = 0; i < 3; ++i) {
    objects.push_back(newActiveObject());
  }
  EXPECT_EQ(liveActiveObjects(), before + 3);
  // Each release here is the last one and joins its thread, so the count can be checked straight
  // away without polling.
  objects.clear();
  EXPECT_EQ(liveActiveObjects(), before);
}

TEST_F(ActiveObjectTest, ASpuriousWakeUpLeavesTheWorkerWaitingForWork) {
  const std::size_t before = liveActiveObjects();
  const std::size_t waitsBefore = testing::activeObjectWaits();
  // Armed before the object exists, because a new worker finds its queue empty and may sleep
  // before this thread runs again.
  testing::armSpuriousWakeUp();
  std::shared_ptr<IActiveObject> object = newActiveObject();

  // The worker finds its queue empty and sleeps; the hook wakes it without a
  // signal. It must wait again, not end.
  ASSERT_TRUE(eventually([&] {
    // Two more waits mean the worker slept, was woken by the hook and slept again. The second
    // condition stops the polling early if the worker ended instead, and the assertions below then
    // tell the two apart.
    return testing::activeObjectWaits() >= waitsBefore + 2 || liveActiveObjects() == before;
  })) << "the worker neither waited again nor ended";
  ASSERT_TRUE(testing::spuriousWakeUpDelivered());
  ASSERT_EQ(liveActiveObjects(), before + 1) << "a spurious wake-up ended the worker";
  EXPECT_TRUE(drain(*object)) << "an action enqueued after a spurious wake-up never ran";
}

TEST_F(ActiveObjectTest, WaitForNoActiveObjectsReturnsWhenTheLastThreadEnds) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::shared_ptr<IActiveObject> object = newActiveObject();
  object->enqueue(action([opened] { opened.wait_for(kGenerous); }));

  // Shared because a failing run detaches the waiter, which may then answer long after this
  // function has returned.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  std::thread waiter([answer] {
    // Far longer than the 20 seconds this test waits for the answer, so an answer in time can only
    // come from the wake-up and not from the wait running out.
    constexpr std::chrono::hours kLongerThanAnyRun{1};
    testing::watchTimedWaitsOfThisThread();
    answer->set_value(waitForNoActiveObjects(kLongerThanAnyRun));
  });
  // The waiter holds the bookkeeping's lock until it sleeps, so the thread's
  // end below comes after it began to wait.
  ASSERT_TRUE(eventually([] { return testing::watchedTimedWaits() >= 1; }));
  gate.set_value();
  object.reset();

  if (answered.wait_for(kGenerous) != std::future_status::ready) {
    // It would sleep for an hour: leave it to the process's end.
    waiter.detach();
    FAIL() << "waitForNoActiveObjects slept on after the last thread ended";
  }
  waiter.join();
  EXPECT_TRUE(answered.get());
}

// The counts of pendingActions() at the moments a thread is held between two
// steps of the hand-off: in an action's destructor, in a producer right after
// its unlock, in the reader between its two loads.

// The process's idle policy settings for the scope.
class SettingsScope {
 public:
  // The old settings are saved in the initialiser, before the body replaces them. Scopes may nest
  // as long as they end in reverse order.
  explicit SettingsScope(const IdlePolicySettings& settings) : saved_(idlePolicySettings()) {
    setIdlePolicySettings(settings);
  }
  ~SettingsScope() { setIdlePolicySettings(saved_); }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  const IdlePolicySettings saved_;
};

// Leaves every other setting at its default.
IdlePolicySettings modeOnly(IdlePolicySettings::Mode mode) {
  IdlePolicySettings settings;
  settings.mode = mode;
  return settings;
}

// Holds the thread that armed it when that thread reaches `point`, once,
// until released. Installs the active objects' test hook for its lifetime.
class PointHold {
 public:
  explicit PointHold(ActiveObjectTestPoint point) : point_(point) {
    released_ = release_.get_future().share();
    // The hook is a plain function without a context argument, so `atPoint` finds its hold through
    // the static `armed_`. That allows one hold at a time in the process.
    setActiveObjectTestHook(&PointHold::atPoint);
  }
  ~PointHold() {
    release();
    setActiveObjectTestHook(nullptr);
    armed_.store(nullptr);
  }
  PointHold(const PointHold&) = delete;
  PointHold& operator=(const PointHold&) = delete;

  // Called on the thread to be held, before it heads for the point.
  void arm() {
    // Written before the atomic store, so a thread that finds this hold in `armed_` also sees the
    // id to compare with its own.
    thread_ = std::this_thread::get_id();
    armed_.store(this);
  }
  [[nodiscard]] bool waitReached() {
    // May be called once per hold: a second get_future() on the same promise throws.
    return reached_.get_future().wait_for(kGenerous) == std::future_status::ready;
  }
  void release() {
    // The destructor calls this again after a test has released explicitly, and fulfilling the
    // promise twice would throw. The flag is plain, so only the thread that owns the hold may
    // release it.
    if (!releasedOnce_) {
      releasedOnce_ = true;
      release_.set_value();
    }
  }

 private:
  static void atPoint(ActiveObjectTestPoint point) {
    PointHold* hold = armed_.load();
    // Other threads pass the same points, the worker and the test's thread among them; they must
    // go through unhindered.
    if (hold == nullptr || hold->point_ != point || hold->thread_ != std::this_thread::get_id()) {
      return;
    }
    // Disarms before signalling, so that the same thread passing the point again does not fulfil
    // `reached_` a second time, which would throw.
    armed_.store(nullptr);
    hold->reached_.set_value();
    hold->released_.wait_for(kGenerous);
  }

  static std::atomic<PointHold*> armed_;
  const ActiveObjectTestPoint point_;
  std::thread::id thread_;
  std::promise<void> reached_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool releasedOnce_ = false;
};

std::atomic<PointHold*> PointHold::armed_{nullptr};

TEST_F(ActiveObjectTest, CountsAnActionPendingUntilItsDestructorReturns) {
  const std::shared_ptr<IActiveObject> object = newActiveObject();
  std::promise<void> destroying;
  std::promise<void> letGo;
  const std::shared_future<void> open = letGo.get_future().share();
  object->enqueue(action([] {},
                         [&destroying, open] {
                           destroying.set_value();
                           open.wait_for(kGenerous);
                         }));
  ASSERT_EQ(destroying.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(pendingActions(), 1U) << "released while its destructor still runs";
  letGo.set_value();
  // The action refers to `destroying`, which is destroyed before `object` is. Draining first makes
  // sure the worker has left that action's destructor.
  EXPECT_TRUE(drain(*object));
}

// The producer is held right after its unlock while the worker, kept busy
// until then, takes the action, runs and releases it, and falls asleep.
TEST_F(ActiveObjectTest, CountsAnEnqueueBeforeTheWorkerCanReleaseIt) {
  const SettingsScope sleepAtOnce(modeOnly(IdlePolicySettings::Mode::kNever));
  const std::shared_ptr<IActiveObject> object = newActiveObject();
  std::promise<void> busy;
  std::promise<void> letGo;
  const std::shared_future<void> open = letGo.get_future().share();
  object->enqueue(action([&busy, open] {
    busy.set_value();
    open.wait_for(kGenerous);
  }));
  ASSERT_EQ(busy.get_future().wait_for(kGenerous), std::future_status::ready);

  PointHold hold(ActiveObjectTestPoint::kEnqueueUnlocked);
  auto waitsAfterRelease = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> released = waitsAfterRelease->get_future();
  std::thread producer([&hold, &object, waitsAfterRelease] {
    hold.arm();
    object->enqueue(action(
        [] {},
        [waitsAfterRelease] { waitsAfterRelease->set_value(testing::activeObjectWaits()); }));
  });
  const bool reached = hold.waitReached();
  // Opened whether or not the producer was reached, so that the worker is not left standing in its
  // first action.
  letGo.set_value();
  if (reached) {
    ASSERT_EQ(released.wait_for(kGenerous), std::future_status::ready);
    // The number of sleeps as it stood inside the action's destructor. A higher number later
    // proves that the worker went to sleep after that release, by which time the release has been
    // counted.
    const std::size_t waits = released.get();
    EXPECT_TRUE(eventually([waits] { return testing::activeObjectWaits() > waits; }))
        << "the worker did not fall asleep after the release";
    EXPECT_EQ(pendingActions(), 0U) << "one enqueue and one release of the held producer's action";
  }
  hold.release();
  producer.join();
  ASSERT_TRUE(reached) << "the producer never reached the point after its unlock";
  EXPECT_TRUE(drain(*object));
}

// The reader is held between its two loads while an action is enqueued and
// released: it may count that action as pending, never less than none.
TEST_F(ActiveObjectTest, ReadsThePendingCountWithoutDroppingBelowZero) {
  const SettingsScope sleepAtOnce(modeOnly(IdlePolicySettings::Mode::kNever));
  const std::shared_ptr<IActiveObject> object = newActiveObject();
  ASSERT_TRUE(drain(*object));
  // `drain` returns while its own action may still be unreleased, so the count is polled down to
  // zero before the reader starts.
  ASSERT_TRUE(eventually([] { return pendingActions() == 0; }));
  PointHold hold(ActiveObjectTestPoint::kBetweenPendingReads);
  auto answer = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> answered = answer->get_future();
  std::thread reader([&hold, answer] {
    hold.arm();
    answer->set_value(pendingActions());
  });
  const bool reached = hold.waitReached();
  if (reached) {
    // Adds one action between the reader's loads. Say n actions had come and gone before: reading
    // n released first and n + 1 enqueued afterwards gives 1, while the opposite order gives n -
    // (n + 1), which wraps to a huge value in std::size_t.
    EXPECT_TRUE(drain(*object));
  }
  hold.release();
  reader.join();
  // Asserted only after the join: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(reached) << "the reader never reached the point between its loads";
  EXPECT_EQ(answered.get(), 1U) << "the action that came and went while the reader was held";
}

// Where an idle worker and its producers may run, with real masks: a worker
// under latencyAtAnyPrice() spins whenever it and the process's main thread
// (the creator here) have two CPUs between them, and sleeps at once
// otherwise.
enum class Layout {
  // The creator pins itself to the first CPU, then makes the active object,
  // which inherits its mask.
  kConfined,
  // As kConfined; the worker then pins itself to the second CPU.
  kBesidePinnedCreator,
  // The creator keeps its mask; the worker pins itself to the first CPU.
  kAloneInUnpinnedProcess,
  // The creator keeps its mask while it makes the active object; the worker
  // then picks a CPU other than the one it runs on, the creator pins itself
  // there, and the worker follows.
  kMovedOntoCreatorsOnlyCpu,
};

struct CpuLayout {
  const char* name;
  Layout layout;
  std::chrono::microseconds maxSpin;
  // Whether the worker keeps spinning after the action that placed it; else
  // it sleeps.
  bool spinsOn;
};

std::ostream& operator<<(std::ostream& out, const CpuLayout& c) { return out << c.name; }

// The CPU time that shows a worker spinning.
constexpr std::chrono::milliseconds kSpun{50};

class IdleWorkerCpus : public ActiveObjectTest, public ::testing::WithParamInterface<CpuLayout> {};

TEST_P(IdleWorkerCpus, SpinsOnlyWithACpuBesideItsProducers) {
  const CpuLayout& c = GetParam();
  // Taken before anything is pinned, so it lists the CPUs the process really has to offer.
  const std::vector<int> cpus = cpusOfThisThread();
  if (cpus.size() < 2) {
    GTEST_SKIP() << "one CPU in the affinity mask: no worker may spin";
  }
  IdlePolicySettings settings = latencyAtAnyPrice();
  settings.maxSpin = c.maxSpin;
  const SettingsScope spinning(settings);
  const MaskScope creatorMask;
  const bool createdPinned =
      c.layout == Layout::kConfined || c.layout == Layout::kBesidePinnedCreator;
  // Pinning has to come before the object is made, because a new thread inherits the affinity mask
  // of the thread that creates it.
  ASSERT_TRUE(!createdPinned || pinThisThread(cpus[0]));
  std::shared_ptr<IActiveObject> object = newActiveObject();

  struct Placed {
    bool pinned = false;
    clockid_t clock{};
    std::size_t waits = 0;
  };
  auto placed = std::make_shared<std::promise<Placed>>();
  std::future<Placed> ran = placed->get_future();
  auto picked = std::make_shared<std::promise<int>>();
  std::future<int> pickedCpu = picked->get_future();
  std::promise<void> creatorPinned;
  const std::shared_future<void> followed = creatorPinned.get_future().share();
  object->enqueue(action([&c, &cpus, placed, picked, followed] {
    int target = -1;
    switch (c.layout) {
      case Layout::kConfined:
        break;
      case Layout::kBesidePinnedCreator:
        target = cpus[1];
        break;
      case Layout::kAloneInUnpinnedProcess:
        target = cpus[0];
        break;
      case Layout::kMovedOntoCreatorsOnlyCpu:
        // Picks a CPU the worker is not on, so that following the creator forces a move. With CPUs
        // 0 and 1 and the worker on 0, the target is 1; the creator pins itself there, then the
        // worker does, and the two share one CPU.
        target = sched_getcpu() == cpus[0] ? cpus[1] : cpus[0];
        picked->set_value(target);
        followed.wait_for(kGenerous);
        break;
    }
    Placed got;
    // A negative target means the layout leaves the worker's mask alone, which counts as success.
    got.pinned = target < 0 || pinThisThread(target);
    pthread_getcpuclockid(pthread_self(), &got.clock);
    // Read on the worker while it is busy with this action, so any sleep after the placement shows
    // as a higher number.
    got.waits = testing::activeObjectWaits();
    placed->set_value(got);
  }));
  if (c.layout == Layout::kMovedOntoCreatorsOnlyCpu) {
    ASSERT_EQ(pickedCpu.wait_for(kGenerous), std::future_status::ready);
    const bool pinned = pinThisThread(pickedCpu.get());
    // Lets the worker go on before the result is asserted, so a failed pin does not leave it
    // waiting out its time limit.
    creatorPinned.set_value();
    ASSERT_TRUE(pinned);
  }
  ASSERT_EQ(ran.wait_for(kGenerous), std::future_status::ready);
  const Placed got = ran.get();
  ASSERT_TRUE(got.pinned);

  if (c.spinsOn) {
    // Measures the worker's own CPU time, which grows while it spins and stands still while it
    // sleeps. Wall time could not tell the two apart.
    const std::chrono::nanoseconds before = cpuTimeOf(got.clock);
    EXPECT_TRUE(eventually([&got, before] { return cpuTimeOf(got.clock) - before >= kSpun; }))
        << "the idle worker did not spin";
    EXPECT_EQ(testing::activeObjectWaits(), got.waits) << "the idle worker slept";
  } else {
    EXPECT_TRUE(eventually([&got] { return testing::activeObjectWaits() > got.waits; }))
        << "the idle worker never slept";
  }
  // Released last because the clock read above belongs to the worker's thread and is valid only
  // while that thread lives.
  object.reset();
}

// Beyond the length of any wait in these tests, so a worker with this limit that goes to sleep did
// so because of its CPUs and not its deadline.
constexpr std::chrono::microseconds kForEver = std::chrono::hours(1);

// The last case repeats the layout of the second, which spins, with a limit of 20 ms instead of an
// hour. The deadline is the only difference, so it alone accounts for the sleep.
INSTANTIATE_TEST_SUITE_P(
    Layouts, IdleWorkerCpus,
    ::testing::Values(CpuLayout{"processConfinedToOneCpu", Layout::kConfined, kForEver, false},
                      CpuLayout{"workerPinnedAloneBesideItsPinnedCreator",
                                Layout::kBesidePinnedCreator, kForEver, true},
                      CpuLayout{"workerPinnedAloneInAnUnpinnedProcess",
                                Layout::kAloneInUnpinnedProcess, kForEver, true},
                      CpuLayout{"workerMovedOntoItsCreatorsOnlyCpu",
                                Layout::kMovedOntoCreatorsOnlyCpu, kForEver, false},
                      CpuLayout{"spinEndsAtItsDeadline", Layout::kBesidePinnedCreator,
                                std::chrono::milliseconds(20), false}),
    [](const ::testing::TestParamInfo<CpuLayout>& info) { return info.param.name; });

// Creates nothing, since the test below only compares which factory is answered.
struct OtherFactory : IObjectFactory {
  std::shared_ptr<IActiveObject> createActiveObject() override { return nullptr; }
};

TEST(ObjectFactory, AnswersTheInstalledFactoryOrTheThreadedOne) {
  // Compares pointers, so `threadedObjectFactory()` has to answer the same instance on each call.
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), threadedObjectFactory());
  auto installed = std::make_shared<OtherFactory>();
  setObjectFactory(installed);
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), installed);
  // Null brings the threaded factory back. It also undoes the process-wide installation for
  // whichever test runs next.
  setObjectFactory(nullptr);
  EXPECT_EQ(IObjectFactory::GetObjectFactory(), threadedObjectFactory());
}

}  // namespace
}  // namespace qel::platform
