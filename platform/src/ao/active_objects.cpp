// The active-object stand-in: a factory of threaded active objects and the
// host's view of them.
//
// Each active object is a handle (ThreadedActiveObject, owned by its users
// through std::shared_ptr) and a Worker (the queue and the thread's state),
// shared by the handle and by the thread. The handle's destructor asks the
// worker to stop; the worker first runs what is queued, then its thread
// ends. The thread is joined, or detached when the handle dies on that very
// thread.
//
// Hand-off: producers append to `incoming_` under the worker's mutex; the
// worker swaps `incoming_` with its own `batch_` and runs the batch without
// the lock. Both vectors keep their capacity, so a warmed-up queue allocates
// nothing per enqueue. An idle worker spins on the atomic `signalled_` for
// as long as its IdlePolicy answers (often not at all), then sleeps on the
// condition variable; a producer notifies only when the worker sleeps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include "common/installed_slot.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/idle_policy.h"
#include "qel/platform/schedule.h"
#include "qel/platform/spin_wait.h"
#include "sched/numbered_participant.h"
#include "trace/dus_trc.h"

namespace qel::platform {
namespace {

using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::iface::ao::IObjectFactory;

// Polls between two looks at the clock while spinning.
constexpr unsigned kPollsPerClockRead = 64;
// Polls of try_lock before a producer, or a worker with news, blocks on the
// queue's mutex.
constexpr unsigned kTryLockPolls = 256;
// The size of a cache line, for the members that threads must not share one.
constexpr std::size_t kCacheLine = 64;

// The hook of setActiveObjectTestHook, called at each test point when set.
std::atomic<ActiveObjectTestHook> gTestHook{nullptr};

void testPoint(ActiveObjectTestPoint point) {
  const ActiveObjectTestHook hook = gTestHook.load(std::memory_order_relaxed);
  if (hook != nullptr) {
    hook(point);
  }
}

// A worker's counts of actions: enqueued by producers, released by the
// worker, each on a line of the threads that write it. Enqueued and not yet
// released: pending().
struct ActionCounters {
  const std::atomic<std::size_t>* enqueued;
  const std::atomic<std::size_t>* released;

  // Reads `released` first: every release it counts followed the enqueue it
  // released, so the difference never drops below zero.
  [[nodiscard]] std::size_t pending() const {
    const std::size_t done = released->load(std::memory_order_acquire);
    testPoint(ActiveObjectTestPoint::kBetweenPendingReads);
    return enqueued->load(std::memory_order_acquire) - done;
  }
};

// Process-wide bookkeeping of the threaded active objects. Never destroyed:
// detached threads may end while the process exits.
struct Bookkeeping {
  std::mutex liveMutex;
  // Signalled whenever `liveThreads` drops.
  std::condition_variable liveDropped;
  // Threads started and not yet ended. Guarded by `liveMutex`.
  std::size_t liveThreads = 0;
  // The action counters of the workers that exist. Guarded by `liveMutex`.
  std::vector<const ActionCounters*> actionCounters;
};

Bookkeeping& bookkeeping() {
  static auto* instance = new Bookkeeping;
  return *instance;
}

void threadStarting() {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  ++books.liveThreads;
}

void threadEnded() {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  --books.liveThreads;
  books.liveDropped.notify_all();
}

void addActionCounters(const ActionCounters* counters) {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  books.actionCounters.push_back(counters);
}

void removeActionCounters(const ActionCounters* counters) {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  std::vector<const ActionCounters*>& all = books.actionCounters;
  all.erase(std::remove(all.begin(), all.end(), counters), all.end());
}

// Set on the thread of every threaded active object.
thread_local bool tOnActiveObjectThread = false;

// Takes `mutex`, polling try_lock up to `polls` times first: its holders keep
// it for a few instructions, and a thread that blocks on it makes the
// holder's unlock a system call and itself wait for the scheduler.
std::unique_lock<std::mutex> lockPolling(std::mutex& mutex, unsigned polls) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  for (unsigned i = 0; i < polls; ++i) {
    if (lock.try_lock()) {
      return lock;
    }
    cpuRelax();
  }
  lock.lock();
  return lock;
}

void reportFailedAction(const char* what) {
  dus_trc_log(__FILE__, __LINE__, "qel::platform::Worker::runAction", "AO",
              dus_trc_msg("an enqueued action's execute() threw (%s); the active object went on "
                          "with the next action, catch inside execute() to handle it",
                          what));
}

// The queue and the thread state of one active object. enqueue and
// requestStop run on any thread; run is the body of the object's thread.
class Worker {
 public:
  using Clock = IdlePolicy::Clock;

  explicit Worker(const IdlePolicySettings& settings) : settings_(settings) {
    addActionCounters(&counters_);
  }
  ~Worker() { removeActionCounters(&counters_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Appends `action` to the queue and wakes the worker if it sleeps.
  void enqueue(std::shared_ptr<IAction> action) {
    if (!action) {
      throw std::invalid_argument(
          "IActiveObject::enqueue was given an empty action; pass a non-null "
          "std::shared_ptr<IAction>");
    }
    bool wake = false;
    {
      const std::unique_lock<std::mutex> lock = lockPolling(mutex_, kTryLockPolls);
      incoming_.push_back(std::move(action));
      enqueued_.fetch_add(1, std::memory_order_relaxed);
      wake = wakeLocked();
    }
    testPoint(ActiveObjectTestPoint::kEnqueueUnlocked);
    signal(wake);
  }

  // Makes run() return once the queue is empty.
  void requestStop() {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopRequested_ = true;
      wake = wakeLocked();
    }
    signal(wake);
  }

  // Runs batches until a stop is requested and the queue is empty.
  // `scheduled`: the thread is a participant of a scheduler, which then
  // orders its actions and its idle waits with the other participants.
  void run(bool scheduled) {
    scheduled_ = scheduled;
    IdlePolicy policy(settings_, cpusWithProducers(), Clock::now());
    while (takeBatch(policy)) {
      runBatch();
    }
    if (scheduled_) {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
  }

  // On a participant that drops the handle: waits, letting the scheduler
  // run the others, until a scheduled run() ended.
  void awaitScheduledEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [this] { return ended_; };
    waitFor(wakeUp_, lock, ended, "join");
  }

 private:
  // Answers whether the caller must notify the condition variable: whether
  // the worker sleeps, which it then no longer does. Called with mutex_ held,
  // after the news was put in place.
  bool wakeLocked() {
    if (!sleeping_) {
      return false;
    }
    sleeping_ = false;
    wokenAt_ = Clock::now();
    return true;
  }

  // Tells a spinning worker that there is news, after the lock went, so that
  // it does not run into the lock while the producer still holds it; then
  // notifies if wakeLocked asked for it. signalled_ is a hint only: a worker
  // that misses it takes the lock and finds the news anyway.
  void signal(bool wake) {
    if (!signalled_.load(std::memory_order_relaxed)) {
      signalled_.store(true, std::memory_order_release);
    }
    if (wake) {
      wakeUp_.notify_one();
    }
  }

  // Polls `signalled_` until `deadline`; answers whether it was seen.
  [[nodiscard]] bool spinForSignal(Clock::time_point deadline) const {
    return spinUntil<kPollsPerClockRead>(
        deadline, [this] { return signalled_.load(std::memory_order_acquire); });
  }

  // Takes mutex_. With news, a producer may hold the lock for a moment:
  // polls try_lock first. Without, the worker is about to sleep anyway.
  std::unique_lock<std::mutex> lockQueue(bool news) {
    return lockPolling(mutex_, news ? kTryLockPolls : 0);
  }

  // Moves the queue into batch_, after an idle period if there is nothing to
  // do: a spin as long as `policy` answers, then a sleep. Answers false when
  // a stop was requested and nothing is left.
  bool takeBatch(IdlePolicy& policy) {
    const bool idle = !signalled_.load(std::memory_order_acquire);
    bool caught = false;
    Clock::time_point arrived;
    if (idle) {
      if (policy.cpusDue(sched_getcpu())) {
        policy.setCpus(cpusWithProducers());
      }
      const Clock::time_point idleSince = Clock::now();
      const Clock::duration spin = policy.beginIdle(idleSince);
      caught = spin > Clock::duration::zero() && spinForSignal(idleSince + spin);
      if (caught) {
        arrived = Clock::now();
      }
    }
    std::unique_lock<std::mutex> lock = lockQueue(!idle || caught);
    if (incoming_.empty() && !stopRequested_) {
      sleeping_ = true;
      const auto news = [this] { return !incoming_.empty() || stopRequested_; };
      if (scheduled_) {
        waitFor(wakeUp_, lock, news, "idle");
      } else {
        wakeUp_.wait(lock, news);
      }
      sleeping_ = false;
      arrived = wokenAt_;
    } else if (idle && !caught) {
      arrived = Clock::now();
    }
    signalled_.store(false, std::memory_order_relaxed);
    batch_.swap(incoming_);
    lock.unlock();
    if (idle) {
      policy.endIdle(arrived, caught);
    }
    return !batch_.empty();
  }

  void runBatch() {
    for (std::shared_ptr<IAction>& action : batch_) {
      if (scheduled_) {
        schedulePoint("action");
      }
      runAction(*action);
      // Releasing may destroy the last handle of this very active object.
      action.reset();
      released_.fetch_add(1, std::memory_order_release);
    }
    batch_.clear();
  }

  static void runAction(IAction& action) {
    try {
      action.execute();
    } catch (const std::exception& e) {
      reportFailedAction(e.what());
    } catch (...) {
      reportFailedAction("an exception of unknown type");
    }
  }

  // What producers and the worker touch under the lock, on lines of its own.
  alignas(kCacheLine) std::mutex mutex_;
  // Actions enqueued and not yet taken, oldest first. Guarded by mutex_.
  std::vector<std::shared_ptr<IAction>> incoming_;
  // Set by requestStop. Guarded by mutex_.
  bool stopRequested_ = false;
  // Whether the worker waits, or is about to wait, on wakeUp_ without having
  // been notified. Guarded by mutex_: producers read it while they hold the
  // lock for the push anyway.
  bool sleeping_ = false;
  // When the producer that found the worker asleep signalled. Guarded by
  // mutex_.
  Clock::time_point wokenAt_;
  // Actions enqueued. Incremented under mutex_, beside the queue that the
  // producer writes anyway.
  std::atomic<std::size_t> enqueued_{0};
  // Set when a scheduled run() ends. Guarded by mutex_.
  bool ended_ = false;
  // Wakes a sleeping worker.
  std::condition_variable wakeUp_;
  // Set by producers after their news, read by the spinning worker, cleared
  // under mutex_ when the worker takes the queue. Alone on its line, so that
  // the spinning worker's polls do not take the lines that producers write.
  alignas(kCacheLine) std::atomic<bool> signalled_{false};
  // What only the worker's thread touches.
  alignas(kCacheLine) const IdlePolicySettings settings_;
  // Whether run() is scheduled.
  bool scheduled_ = false;
  // The batch being run.
  std::vector<std::shared_ptr<IAction>> batch_;
  // Actions released, incremented after each release.
  std::atomic<std::size_t> released_{0};
  // The host's view of enqueued_ and released_.
  const ActionCounters counters_{&enqueued_, &released_};
};

// The handle that users of an active object hold. Its destructor ends the
// worker: joined normally, detached when it runs on the worker's thread.
class ThreadedActiveObject final : public IActiveObject {
 public:
  ThreadedActiveObject() : worker_(std::make_shared<Worker>(idlePolicySettings())) {
    ParticipantTicket participant = reserveNumberedParticipant("ao");
    scheduled_ = !participant.empty();
    threadStarting();
    try {
      thread_ = std::thread(&ThreadedActiveObject::threadBody, worker_, std::move(participant));
    } catch (...) {
      threadEnded();
      throw;
    }
  }

  ThreadedActiveObject(const ThreadedActiveObject&) = delete;
  ThreadedActiveObject& operator=(const ThreadedActiveObject&) = delete;

  ~ThreadedActiveObject() override {
    worker_->requestStop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    if (scheduled_ && onScheduledThread()) {
      worker_->awaitScheduledEnd();
    }
    thread_.join();
  }

  void enqueue(std::shared_ptr<IAction> action) override { worker_->enqueue(std::move(action)); }

 private:
  static void threadBody(std::shared_ptr<Worker> worker, ParticipantTicket participant) {
    tOnActiveObjectThread = true;
    {
      const ScheduledThread scheduled(std::move(participant));
      worker->run(scheduled.joined());
    }
    worker.reset();
    threadEnded();
  }

  // Shared with the thread, which keeps it alive after a detach.
  const std::shared_ptr<Worker> worker_;
  // Joined or detached by the destructor.
  std::thread thread_;
  // Whether the thread joined the installed scheduler as a participant.
  bool scheduled_ = false;
};

class ThreadedObjectFactory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject() override {
    return std::make_shared<ThreadedActiveObject>();
  }
};

// The host's factory, or nullptr for the threaded one. Never destroyed.
InstalledSlot<IObjectFactory>& factorySlot() {
  static auto* slot = new InstalledSlot<IObjectFactory>;
  return *slot;
}

}  // namespace

std::shared_ptr<IObjectFactory> threadedObjectFactory() {
  static const auto* factory =
      new std::shared_ptr<IObjectFactory>(std::make_shared<ThreadedObjectFactory>());
  return *factory;
}

void setObjectFactory(std::shared_ptr<IObjectFactory> factory) {
  factorySlot().install(std::move(factory));
}

std::size_t liveActiveObjects() {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  return books.liveThreads;
}

std::size_t pendingActions() {
  Bookkeeping& books = bookkeeping();
  const std::lock_guard<std::mutex> lock(books.liveMutex);
  std::size_t pending = 0;
  for (const ActionCounters* counters : books.actionCounters) {
    pending += counters->pending();
  }
  return pending;
}

bool waitForNoActiveObjects(std::chrono::milliseconds timeout) {
  Bookkeeping& books = bookkeeping();
  std::unique_lock<std::mutex> lock(books.liveMutex);
  return books.liveDropped.wait_for(lock, timeout, [&books] { return books.liveThreads == 0; });
}

bool onActiveObjectThread() { return tOnActiveObjectThread; }

void setActiveObjectTestHook(ActiveObjectTestHook hook) {
  gTestHook.store(hook, std::memory_order_relaxed);
}

}  // namespace qel::platform

namespace qel::iface::ao {

std::shared_ptr<IObjectFactory> IObjectFactory::GetObjectFactory() {
  std::shared_ptr<IObjectFactory> installed = qel::platform::factorySlot().installed();
  if (installed) {
    return installed;
  }
  return qel::platform::threadedObjectFactory();
}

}  // namespace qel::iface::ao
