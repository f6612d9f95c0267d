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
// An exception from a client operation is caught on the worker, reported
// as a failure with its state, and the transition goes on.
//
// Lifetime: create it with std::make_shared; call shutdown() before the
// module's library is unloaded. Clients registered at that time are still
// held (registeredClients() tells how many).
//
// Thread safety: registerClient, unregisterClient and runTransition may be
// called from any thread but the worker; the client list is guarded by
// mutex_, the worker's task queue by tasksMutex_.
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
#include "worker/action_server.h"
#include "worker/interrupt.h"
#include "worker/journal.h"

namespace jeq::host {

class HostTransitionServer : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  // Once `interruption` is requested, no wait of a transition goes on: a
  // completion or report not come by then is named, not waited for.
  HostTransitionServer(Journal& journal, EngineActionServers& actionServer,
                       std::chrono::milliseconds timeout, Interruption& interruption);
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

  // Runs one transition to `state` on the worker without waiting for its
  // completions or reports: its completions are waited for by a later
  // settle(). Not from the worker itself.
  void deliverTransition(int state);

  // Waits until every request given to the action server and not held has
  // been reported, then for the completion of every transition that did
  // not wait whose request has been reported, all until `deadline`: one
  // that does not come is a failure, one that ran off the client's active
  // object too. Completions whose request is still held stay for a later
  // settle(). From the thread that runs the transitions.
  void settle(std::chrono::steady_clock::time_point deadline);

  // Ends the worker thread and joins it. Idempotent.
  void shutdown();

  std::size_t registeredClients() const;

 private:
  struct Registration {
    int id;
    std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client;
  };
  struct Completion;

  // `wait`: whether the transition waits for its completions and reports.
  void transition(int state, bool wait);
  void runOnWorker(int state, bool wait);
  // Blames the requests still unreported that no earlier transition blamed.
  void blameOverdueReports();
  std::vector<Registration> snapshot() const;
  // `reported`: whether the completion's request is known to have been
  // reported, which the failure then says.
  void waitForCompletion(int state, int client, const std::shared_ptr<Completion>& completion,
                         std::chrono::steady_clock::time_point deadline, bool reported = false);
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
  // The completions of transitions that did not wait for them, each with
  // its client and state, for settle().
  struct Pending {
    int client;
    int state;
    std::shared_ptr<Completion> completion;
  };
  std::vector<Pending> pending_;

  std::mutex tasksMutex_;
  std::condition_variable tasksChanged_;
  // Guarded by tasksMutex_.
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;

  // Started by the constructor, joined by shutdown().
  std::thread worker_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_TRANSITION_SERVER_H
