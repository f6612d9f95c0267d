// HostTransitionServer: the host's transition-action server.
//
// For each engine transition it tells every registered client stateChanged,
// asks each evaluateState, calls performAction on those with work, and waits
// for their completions (each bounded by the timeout). It then waits, with
// the same bound, until the action server has reported every request of the
// transition, so that a transition's line is complete and the next
// transition starts from a settled engine. A report or a completion that
// comes later is blamed on the transition that asked for it, once; a
// completion that runs after its wait ended is journaled as late, apart from
// any transition's line. All calls on clients come from
// the server's own "transition-server" worker thread.
//
// A transition may also be delivered without settling (the scenario's
// "nowait"): its completions are then waited for by the next settle, which
// every settled transition begins with. A settle waits for no completion
// whose request the action server holds, nor for a held request's report.
// A settle first lets the active objects run what is queued on them, so that
// a completion a client posted early runs then. A completion that runs while
// the action server has not yet reported its request is a failure.
//
// An exception from a client operation is caught on the worker, reported
// as a failure with its state, and the transition goes on.
//
// Lifetime: create it with std::make_shared; call shutdown() before the
// module's library is unloaded. Clients registered at that time are still
// held (registeredClients() tells how many).
//
// Thread safety: registerClient, unregisterClient and runTransition may be
// called from any thread but the worker; the client list is guarded by
// mutex_, the worker's task queue by tasksMutex_. The worker and the caller
// of runTransition, and the worker and a client's completion, hand over
// through Handoffs, at the cost of the platform's own hand-off (under the
// token scheduler, by giving the token back); callers of runTransition,
// deliverTransition and settle take turns (callersMutex_).
#ifndef JEQ_HOST_WORKER_TRANSITION_SERVER_H
#define JEQ_HOST_WORKER_TRANSITION_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/platform/schedule.h"
#include "worker/action_server.h"
#include "worker/handoff.h"
#include "worker/interrupt.h"
#include "worker/journal.h"

namespace jeq::host {

class HostTransitionServer : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  // Once `interruption` is requested, no wait of a transition goes on: a
  // completion or report not come by then is named, not waited for. The
  // worker joins the token scheduler with `worker`, when it is not empty
  // (--explore), and gives the token back before each call on a client.
  HostTransitionServer(Journal& journal, EngineActionServers& actionServer,
                       std::chrono::milliseconds timeout, Interruption& interruption,
                       qel::platform::ParticipantTicket worker = {});
  HostTransitionServer(const HostTransitionServer&) = delete;
  HostTransitionServer& operator=(const HostTransitionServer&) = delete;
  // Calls shutdown().
  ~HostTransitionServer() override;

  void registerClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;
  // Returns once no transition is running, so no call on `client` is under
  // way or will start.
  void unregisterClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;

  // Runs one transition to `state` on the worker and returns when it is
  // complete, that is after at most about two timeouts. Not from the
  // worker itself. Throws std::logic_error after shutdown().
  void runTransition(int state);
  // Delivers a transition to `state` on the worker (stateChanged,
  // evaluateState, performAction) and returns once every performAction
  // returned, leaving its completions and reports to a later settle.
  void deliverTransition(int state);
  // Settles on the worker: waits until every completion not held back by a
  // held request has run, each bounded by the timeout, and until the action
  // server has reported every request not held (the same bound); what has
  // not come by then is a failure, blamed once.
  void settle();

  // Ends the worker thread and joins it. Idempotent.
  void shutdown();

  std::size_t registeredClients() const;

 private:
  struct Registration {
    int id;
    std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client;
  };
  struct Completion;

  // A completion that a settle is still to wait for.
  struct Pending {
    int client;
    int state;
    std::shared_ptr<Completion> completion;
  };

  // Runs `work` on the worker and returns when it is done.
  void onWorker(std::function<void()> work);
  void transition(int state, bool settle);
  // Waits for the pending completions not held back and then for the
  // reports; `ofState` (" 3"), when not empty, names the transition whose
  // waits are announced to the journal.
  void settlePending(const std::string& ofState);
  // Waits until the active objects have run every action enqueued (so that
  // a completion a client posted, for whatever request, has run), until
  // `deadline` at most; a module's own long actions only cost the wait.
  void waitForQueuedActions(std::chrono::steady_clock::time_point deadline);
  // Blames the requests still unreported that no earlier transition blamed.
  void blameOverdueReports();
  std::vector<Registration> snapshot() const;
  void waitForCompletion(int state, int client, const std::shared_ptr<Completion>& completion,
                         std::chrono::steady_clock::time_point deadline);
  void workerLoop();

  Journal& journal_;
  EngineActionServers& actionServer_;
  const std::chrono::milliseconds timeout_;
  Interruption& interruption_;

  mutable std::mutex mutex_;
  // Signalled when a transition ends.
  std::condition_variable idle_;
  // Guarded by mutex_.
  std::vector<Registration> clients_;
  int nextId_ = 1;
  bool busy_ = false;

  // Owned by the worker thread.
  std::vector<Pending> pending_;

  // Held by a caller of runTransition, deliverTransition or settle for the
  // whole call.
  std::mutex callersMutex_;
  // Signalled when a task is queued or shutdown begins; the worker waits.
  Handoff taskQueued_;
  // Signalled when the worker ran a task; its caller waits. The caller spins
  // only through a transition without work for the module: through a longer
  // one it would take a CPU that the module's threads and the action
  // server's need.
  Handoff taskRan_{std::chrono::microseconds(10)};
  // Signalled by every completion and by an interruption; the worker waits.
  // Shared with the completions, which may run after the server is gone.
  const std::shared_ptr<Handoff> completionRan_ = std::make_shared<Handoff>();

  std::mutex tasksMutex_;
  // Guarded by tasksMutex_.
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;

  // Started by the constructor, joined by shutdown().
  std::thread worker_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_TRANSITION_SERVER_H
