/*
 * Runs engine transitions on one worker thread and blocks the caller until its task is done.
 * onWorker() queues a task and workerLoop() takes it; transition() then calls the clients in three
 * passes and leaves a Pending entry for each action begun. settlePending() works through those
 * entries and afterwards waits for the action server's reports. The function handed to a client
 * and the waiting worker meet in a Completion, under its own mutex, since either may be finished
 * with it first. After shutdown() begins, tasks already queued still run and new ones are refused.
 */
#include "worker/transition_server.h"

#include <algorithm>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/thread_role.h"
#include "common/timeline.h"
#include "qel/platform/active_objects.h"
#include "worker/poll_until.h"
#include "worker/scheduled_wait.h"

namespace jeq::host {

// The state one completion shares between the worker, which waits for it,
// and the client's thread, which runs it. The worker may give up waiting, so
// it is shared with the function handed to the client, which may run late.
struct HostTransitionServer::Completion {
  // The handoff is the server's one completionRan_, so a signal may belong to another completion;
  // the waiter has to check done and not rely on being woken.
  explicit Completion(std::shared_ptr<Handoff> handoff) : ran(std::move(handoff)) {}

  std::mutex mutex;
  // Signalled once it ran.
  const std::shared_ptr<Handoff> ran;
  // Guarded by mutex.
  bool done = false;
  // The worker stopped waiting; a completion that runs now is late.
  bool abandoned = false;
  // How often it ran; a client runs it once.
  int runs = 0;
  // The cycle's latest request before performAction was called.
  std::string requestBefore;
  // Whether performAction returned.
  bool returned = false;
  // The request that performAction made, e.g. "start #1"; empty if none.
  // Known once performAction returned, or once the completion ran (which
  // may be inside performAction, and comes after the request it completes).
  std::string request;
  // Set together with done and meaningful only then; waitForCompletion compares it with the active
  // object's role.
  ThreadRole ranOn = ThreadRole::other;
};

// The thread starts inside the initializer list and may enter workerLoop() before the constructor
// ends. worker_ is therefore the last member declared: the mutexes, handoffs and queue it uses
// exist by then.
HostTransitionServer::HostTransitionServer(Journal& journal, EngineActionServers& actionServer,
                                           std::chrono::milliseconds timeout,
                                           Interruption& interruption,
                                           qel::platform::ParticipantTicket worker)
    : journal_(journal),
      actionServer_(actionServer),
      timeout_(timeout),
      interruption_(interruption),
      worker_([this, ticket = std::move(worker)]() mutable {
        // Constructed on the worker itself and kept until workerLoop() returns, so the thread is a
        // participant for as long as it runs tasks. Moving the ticket out of the capture is what
        // makes the lambda mutable.
        const qel::platform::ScheduledThread scheduled(std::move(ticket));
        workerLoop();
      }) {}

// Destroying a std::thread that is still joinable ends the process, so the worker is joined here
// if nobody called shutdown() before.
HostTransitionServer::~HostTransitionServer() { shutdown(); }

void HostTransitionServer::registerClient(
    std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) {
  // Ids count up from 1 and are not reused after an unregister. A client added after a running
  // transition took its snapshot is first called in the next one.
  const std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(Registration{nextId_++, std::move(client)});
}

void HostTransitionServer::unregisterClient(
    std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The erase comes before the wait: a transition sets busy_ before it copies the list, so one
  // that begins after this wait saw it clear can no longer find the client. The wait must not be
  // made on the worker, which is the thread that clears busy_.
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [&client](const Registration& r) { return r.client == client; }),
                 clients_.end());
  qel::platform::waitFor(
      idle_, lock, [this] { return !busy_; }, "unregister");
}

void HostTransitionServer::runTransition(int state) {
  onWorker([this, state] { transition(state, true); });
}

void HostTransitionServer::deliverTransition(int state) {
  onWorker([this, state] { transition(state, false); });
}

// The empty text keeps the journal from announcing waits for a transition, as this settle may
// cover several.
void HostTransitionServer::settle() {
  onWorker([this] { settlePending(""); });
}

// Runs the work as a packaged_task, whose future brings back both its end and an exception it
// threw. The turn is held until then, so at most one caller's task is queued or running at a time.
void HostTransitionServer::onWorker(std::function<void()> work) {
  const std::lock_guard<std::mutex> turn(callersMutex_);
  std::packaged_task<void()> task(std::move(work));
  std::future<void> finished = task.get_future();
  {
    const std::lock_guard<std::mutex> lock(tasksMutex_);
    if (stopping_) {
      throw std::logic_error("the transition server was shut down; no transition can run");
    }
    // The queue gets a reference to the task on this stack, because std::function needs a copyable
    // target and a packaged_task can only be moved. This call must not return before the task ran,
    // so the wait below has no deadline.
    tasks_.emplace_back([&task] { task(); });
  }
  taskQueued_.signal();
  taskRan_.waitUntil(
      Handoff::Clock::time_point::max(),
      [&finished] {
        // A wait of zero asks without blocking. The future decides, not the signal, so a signal
        // left from an earlier task does not end the wait.
        return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      "transition");
  finished.get();
}

void HostTransitionServer::shutdown() {
  {
    const std::lock_guard<std::mutex> lock(tasksMutex_);
    stopping_ = true;
  }
  // The signal wakes a worker that sleeps on an empty queue, so that it sees stopping_; without it
  // the join would not end.
  taskQueued_.signal();
  if (worker_.joinable()) {
    const qel::platform::BlockedRegion joining("join");
    worker_.join();
  }
}

std::size_t HostTransitionServer::registeredClients() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

// The copy shares ownership of the clients, so they are called without mutex_ held and stay alive
// through the transition even if unregistered meanwhile.
std::vector<HostTransitionServer::Registration> HostTransitionServer::snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

void HostTransitionServer::transition(int state, bool settle) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Must precede the snapshot, as unregisterClient relies on that order.
    busy_ = true;
  }
  const TimelineSpan span(journal_.timeline(), "state " + std::to_string(state));
  journal_.beginTransition(state);
  const std::vector<Registration> clients = snapshot();
  const std::string inState = " in state " + std::to_string(state) + " failed: ";
  const std::string ofState = " " + std::to_string(state);

  for (const Registration& r : clients) {
    journal_.enter("stateChanged" + ofState);
    try {
      const TimelineSpan call(journal_.timeline(), "stateChanged");
      qel::platform::schedulePoint("stateChanged");
      r.client->stateChanged(state);
    } catch (const std::exception& e) {
      journal_.failure("stateChanged failed", "stateChanged" + inState + e.what());
    }
  }

  journal_.setPhase(Phase::evaluateState);
  // Points into the local snapshot, which is not changed until this function returns.
  std::vector<const Registration*> withWork;
  for (const Registration& r : clients) {
    journal_.enter("evaluateState" + ofState);
    try {
      const TimelineSpan call(journal_.timeline(), "evaluateState");
      qel::platform::schedulePoint("evaluateState");
      const bool work = r.client->evaluateState(state);
      journal_.verdict(r.id, work);
      if (work) {
        withWork.push_back(&r);
      }
    } catch (const std::exception& e) {
      // A client that threw here gets no verdict and no performAction, while one that threw in
      // stateChanged is still evaluated.
      journal_.failure("evaluateState failed", "evaluateState" + inState + e.what());
    }
  }

  journal_.setPhase(Phase::performAction);
  for (const Registration* r : withWork) {
    auto completion = std::make_shared<Completion>(completionRan_);
    const int id = r->id;
    Journal* journal = &journal_;
    const EngineActionServers* servers = &actionServer_;
    // Captures the journal and the action server by pointer and not `this`: it may run after this
    // server is gone, but those two must still exist.
    const boost::function<void()> done = [completion, id, journal, servers, state] {
      const TimelineSpan call(journal->timeline(), "completion");
      std::unique_lock<std::mutex> lock(completion->mutex);
      // Counted before all else, so a second run is reported as such and reaches neither the
      // completion count nor the late ones.
      if (++completion->runs > 1) {
        const std::string where =
            "client " + std::to_string(id) + " in state " + std::to_string(state);
        const std::string which =
            completion->request.empty() ? where : completion->request + " (" + where + ")";
        lock.unlock();
        journal->failure("completion ran twice", "the completion of " + which +
                                                     " ran twice; a client must run each "
                                                     "completion once");
        return;
      }
      // The worker has not recorded the request yet, so it is worked out here: if none was made
      // before and the latest is now "start #1", that is the request. If the latest is unchanged,
      // request stays empty and the check against the report is skipped.
      if (!completion->returned) {
        if (std::string latest = journal->latestRequest(); latest != completion->requestBefore) {
          completion->request = std::move(latest);
        }
      }
      if (!completion->request.empty() && servers->awaitsReport(completion->request)) {
        const std::string request = completion->request;
        lock.unlock();
        std::string message = "the completion of " + request;
        message += " (client " + std::to_string(id) + " in state " + std::to_string(state);
        message += ") ran before the action server reported " + request;
        message += "; a client must run a completion only once its request is done";
        journal->failure("completion before its report", message);
        // The worker may have given up while the mutex was free, so abandoned is read only after
        // locking again. Having run too early does not stop the completion from counting.
        lock.lock();
      }
      if (completion->abandoned) {
        lock.unlock();
        journal->lateCompletion(id, state);
        return;
      }
      // Journaled before done is visible, so the worker cannot end the transition with this
      // completion uncounted.
      journal->completion(id);
      completion->done = true;
      completion->ranOn = currentThreadRole();
      lock.unlock();
      completion->ran->signal();
    };
    journal_.enter("performAction" + ofState);
    try {
      {
        const std::lock_guard<std::mutex> lock(completion->mutex);
        // Has to be read before the call, since a change of the latest request is how the client's
        // own request is recognised.
        completion->requestBefore = journal_.latestRequest();
      }
      {
        const TimelineSpan call(journal_.timeline(), "performAction");
        qel::platform::schedulePoint("performAction");
        r->client->performAction(state, done);
      }
      {
        std::string latest = journal_.latestRequest();
        const std::lock_guard<std::mutex> lock(completion->mutex);
        completion->returned = true;
        // A completion that already ran has looked for its request itself, and what it found is
        // kept.
        if (completion->runs == 0 && latest != completion->requestBefore) {
          completion->request = std::move(latest);
        }
      }
      // Reached only when performAction returned; after an exception no settle waits for that
      // client's completion.
      pending_.push_back(Pending{id, state, std::move(completion)});
    } catch (const std::exception& e) {
      journal_.failure("performAction failed", "performAction" + inState + e.what());
    }
  }

  journal_.setPhase(Phase::settling);
  if (settle) {
    settlePending(ofState);
  }
  journal_.endTransition();

  // Last of all, so a waiting unregisterClient goes on only after the transition is closed in the
  // journal.
  const std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
  idle_.notify_all();
}

void HostTransitionServer::settlePending(const std::string& ofState) {
  if (!ofState.empty()) {
    journal_.enter("completions" + ofState);
  }
  // One deadline covers the queued actions and all completions together; the reports then get a
  // full timeout of their own. With 1000 ms, 300 spent on the queue and 500 on the first
  // completion leave 200 for the next, and the reports may take another 1000.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  waitForQueuedActions(deadline);
  std::vector<Pending> heldBack;
  for (Pending& pending : pending_) {
    std::string request;
    {
      const std::lock_guard<std::mutex> lock(pending.completion->mutex);
      request = pending.completion->request;
    }
    // A held request cannot complete until the scenario reports it, so its entry is kept for a
    // later settle. An entry without a known request is waited for.
    if (!request.empty() && actionServer_.isHeld(request)) {
      heldBack.push_back(std::move(pending));
      continue;
    }
    waitForCompletion(pending.state, pending.client, pending.completion, deadline);
  }
  // Drops each entry that was waited for, whether it came or not, so no later settle blames it
  // again.
  pending_ = std::move(heldBack);
  if (!ofState.empty()) {
    journal_.enter("reports" + ofState);
  }
  if (!actionServer_.waitUntilReported(timeout_, &interruption_) && !interruption_.requested()) {
    blameOverdueReports();
  }
}

// Running out of time here is no failure in itself; the completions are examined next and the
// missing ones are named there.
void HostTransitionServer::waitForQueuedActions(std::chrono::steady_clock::time_point deadline) {
  if (qel::platform::onScheduledThread()) {
    // Under the token scheduler the active objects run only while this
    // thread has given the token back.
    tokenWaitUntil(
        deadline,
        [this] { return qel::platform::pendingActions() == 0 || interruption_.requested(); },
        "queued actions");
    return;
  }
  pollUntil(deadline,
            [this] { return qel::platform::pendingActions() == 0 || interruption_.requested(); });
}

void HostTransitionServer::blameOverdueReports() {
  const std::vector<std::string> overdue = actionServer_.overdueRequests();
  // Empty when the wait failed only over requests that were blamed before.
  if (overdue.empty()) {
    return;
  }
  std::string requests;
  for (const std::string& request : overdue) {
    requests += (requests.empty() ? "" : ", ") + request;
  }
  journal_.failure("reports missing", "the action server did not report " + requests + " within " +
                                          std::to_string(timeout_.count()) +
                                          " ms; give it more time with --timeout");
}

// Waits for one completion and journals what went wrong, testing the causes from the most
// specific: an interruption, a request reported without its completion, a plain timeout, and last
// a completion that came but on the wrong thread.
void HostTransitionServer::waitForCompletion(int state, int client,
                                             const std::shared_ptr<Completion>& completion,
                                             std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  ThreadRole ranOn = ThreadRole::other;
  std::string request;
  {
    // The worker sleeps on the handoff, so an interruption has to signal it for the predicate to
    // be checked before the deadline.
    const Interruption::Wake wake(interruption_, [&completion] { completion->ran->signal(); });
    completion->ran->waitUntil(
        deadline,
        [&] {
          const std::lock_guard<std::mutex> lock(completion->mutex);
          return completion->done || interruption_.requested();
        },
        "completion");
    // done is read afresh and abandoned set under one lock. A completion running at that moment
    // either got in first and counts, or finds abandoned set and is journaled as late; it cannot
    // be both.
    const std::lock_guard<std::mutex> lock(completion->mutex);
    done = completion->done;
    completion->abandoned = !done;
    ranOn = completion->ranOn;
    request = completion->request;
  }
  const std::string where =
      "client " + std::to_string(client) + " in state " + std::to_string(state);
  if (!done && interruption_.requested()) {
    journal_.error("the completion of " + where +
                   " was not waited for: the run was interrupted; it is shown as late if it "
                   "comes");
    return;
  }
  // The request is no longer awaited, so the action server has done its part and more time would
  // not help; the timeout message below covers the case where the report may still be to come.
  if (!done && !request.empty() && !actionServer_.awaitsReport(request)) {
    journal_.failure("no completion", "the completion of " + request + " (" + where +
                                          ") never ran, although the action server reported " +
                                          request + " while the client was registered (waited " +
                                          std::to_string(timeout_.count()) + " ms)");
    return;
  }
  if (!done) {
    journal_.failure("no completion",
                     "the completion of " + where + " did not come within " +
                         std::to_string(timeout_.count()) +
                         " ms; it comes only once the request is reported done (raise --timeout "
                         "if that is merely slow)");
    return;
  }
  if (ranOn != ThreadRole::activeObject) {
    journal_.failure("completion off its active object",
                     "the completion of " + where + " ran on the " + roleName(ranOn) +
                         " thread; the client must run it on its active object");
  }
}

void HostTransitionServer::workerLoop() {
  // Set before a client is called, so a completion run directly inside performAction records this
  // role and is reported as off its active object.
  setThreadRole(ThreadRole::transitionServer);
  useFineTimerSlack();
  for (;;) {
    std::function<void()> task;
    taskQueued_.waitUntil(
        Handoff::Clock::time_point::max(),
        [this, &task] {
          // The predicate takes the task itself, under the lock. It looks at stopping_ only once
          // the queue is empty, so tasks queued before shutdown are still run, and a wait that
          // ends without a task means the loop is over.
          const std::lock_guard<std::mutex> lock(tasksMutex_);
          if (tasks_.empty()) {
            return stopping_;
          }
          task = std::move(tasks_.front());
          tasks_.pop_front();
          return true;
        },
        "tasks");
    if (!task) {
      return;
    }
    task();
    // Comes after the task has stored its result, so the caller finds the future ready when woken.
    taskRan_.signal();
  }
}

}  // namespace jeq::host
