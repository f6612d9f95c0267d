// The engine's action servers and the engine-information interface that
// hands them out.
//
// The engine serves each name of ActionServerOptions::names (by default
// "JeqConfigureAction" alone) through a NamedActionServer; all of them share
// one EngineActionServers, which numbers every start and stop request through
// the journal, whichever server it came to, and reports it done by calling
// serverDone on its notification: inside the request with reportInline,
// otherwise on its one "reporting" thread once reportDelay has passed. It keeps its reference to a
// notification until serverDone has returned. For rehearsing faults it can
// throw std::runtime_error from the Nth start or stop request, or keep the
// Nth request for good without reporting it; a notification kept so must
// hold the module's library loaded, since dropping the module's last
// reference to it would run the module's code.
//
// The fault options count the requests of all servers together: --fail-start
// 2 refuses the second start request of a cycle, whichever server it came to.
//
// The scenario can also hold requests (setHolding): a held request is kept
// unreported, even with reportInline, until reportHeld names it by its place
// (from 1, in the order made, starts and stops together) and the reporting
// thread reports it ahead of any queued one. A refused request is never
// held, and the one kept for good is kept, not held.
//
// Lifetime: create EngineActionServers with std::make_shared (each
// NamedActionServer holds it); call shutdown() (or let the destructor do it)
// before the module's library is unloaded, so that no report is still being
// made.
//
// Thread safety: accept, and so every server's start and stop, may be called
// from any thread; the queue, the held notifications and the counters are
// guarded by mutex_. The reporting thread makes a report that is due at
// once, without a timed wait, and waits for a request (and the transition
// server for the reports) through Handoffs, at the cost of the platform's
// own hand-off.
#ifndef JEQ_HOST_WORKER_ACTION_SERVER_H
#define JEQ_HOST_WORKER_ACTION_SERVER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/options.h"
#include "qel/iface/eii/IActionServer.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/schedule.h"
#include "worker/explored_schedule.h"
#include "worker/handoff.h"
#include "worker/interrupt.h"
#include "worker/journal.h"

namespace jeq::host {

// The clock by which the reporting thread knows a report is due, and its
// wait for one that is not yet. steadyReportClock() reads
// std::chrono::steady_clock and waits on the condition variable until the
// due time; a test holds a clock of its own.
class ReportClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ReportClock() = default;
  virtual Clock::time_point now() = 0;
  // Called on the reporting thread with `lock` held, only for a report not
  // yet due: waits on `changed` until `due`, a notification or a spurious
  // wake-up, after which the caller looks again.
  virtual void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          Clock::time_point due) = 0;
};

// The process's steady clock; thread-safe, never destroyed.
ReportClock& steadyReportClock();

// The requests of every action server of the engine: one queue, one
// reporting thread, one numbering.
class EngineActionServers {
 public:
  // The reporting thread joins the token scheduler with `reporting`, when
  // it is not empty (--explore). `clock` must outlive the servers.
  EngineActionServers(ActionServerOptions options, Journal& journal,
                      qel::platform::ParticipantTicket reporting = {},
                      ReportClock& clock = steadyReportClock());
  EngineActionServers(const EngineActionServers&) = delete;
  EngineActionServers& operator=(const EngineActionServers&) = delete;
  // Calls shutdown().
  ~EngineActionServers();

  // From now on each request is reported as `schedule` decides (--explore):
  // inside the request, after a drawn delay, or held, in place of the
  // options' one way; before the first request. The schedule outlives the
  // servers.
  void explore(ExploredSchedule& schedule) { schedule_ = &schedule; }

  // The names served, in the order given.
  [[nodiscard]] const std::vector<std::string>& names() const { return options_.names; }

  // A start or stop request that came to the server named `server`: numbered,
  // refused by a rehearsed fault (std::runtime_error), held, queued for the
  // reporting thread, or reported inside this call.
  void accept(const std::string& server, RequestKind kind,
              std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);

  // Waits until every request that is to be reported has been reported, for
  // at most `timeout` and, given an `interruption`, only until it is
  // requested; answers whether every report came. From one thread at a
  // time.
  bool waitUntilReported(std::chrono::milliseconds timeout, Interruption* interruption = nullptr);

  // Whether requests from now on are held (the scenario's `hold` and
  // `release`); requests held already stay held.
  void setHolding(bool holding);

  enum class HeldReport { reported, notHeld, timedOut };
  // Reports held request `place` on the reporting thread and waits, for at
  // most `timeout`, until its serverDone has returned; notHeld (and nothing
  // done) if no request of that place is held.
  HeldReport reportHeld(int place, std::chrono::milliseconds timeout);
  // Reports every held request so, in the order made; answers whether every
  // serverDone returned within `timeout`.
  bool reportAllHeld(std::chrono::milliseconds timeout);
  // The places of the requests held now, in the order made.
  std::vector<int> heldPlaces() const;
  // The requests held now, e.g. "1 (start #1), 3 (stop #1)"; "none".
  std::string heldText() const;
  // How many requests were made so far.
  int requestsMade() const;
  // Whether the request named `request` (e.g. "start #2") is held.
  bool isHeld(const std::string& request) const;
  // Whether serverDone of the request named `request` was not yet called
  // (held, queued, or kept for good).
  bool awaitsReport(const std::string& request) const;

  // Ends the reporting thread and joins it. Reports still queued are not
  // made; their notifications stay held. Idempotent; not from the reporting
  // thread.
  void shutdown();

  // The requests whose notification the server still holds, e.g.
  // "start #1 (never reported)". Empty once every request was reported.
  std::vector<std::string> heldNotifications() const;

  // The requests waiting to be reported that were not named by an earlier
  // call, e.g. "start #1 (requested in state 3)", so that a late report is
  // blamed once, on the transition that asked for it.
  std::vector<std::string> overdueRequests();

 private:
  struct Request {
    std::string server;
    RequestKind kind;
    RequestTicket ticket;
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification;
    std::chrono::steady_clock::time_point due;
    // Its place among the cycle's requests, from 1.
    int place = 0;
    // Under the token scheduler, the steps the reporting thread lets the
    // others take before it reports the request, in place of its delay.
    int delaySteps = 0;
    // Whether overdueRequests() named it already.
    bool blamed = false;
  };

  // Calls serverDone on `request`'s notification on the calling thread.
  void report(Request& request);
  void reportingLoop();
  // Moves the held request of `place` to chosen_; false if none is held.
  // Requires mutex_.
  bool chooseLocked(int place);
  // Whether the request of `place` is chosen or being reported. Requires
  // mutex_.
  bool choiceOutstandingLocked(int place) const;
  // Whether any request in `requests` is named `name`.
  template <typename Requests>
  static bool namedIn(const Requests& requests, const std::string& name);

  const ActionServerOptions options_;
  Journal& journal_;
  // Whether the journal's lines name the server of each request: unless the
  // engine serves "JeqConfigureAction" alone.
  const bool nameServers_;
  // Null unless the cycle explores; set before the first request.
  ExploredSchedule* schedule_ = nullptr;
  ReportClock& clock_;

  // Signalled when a request is queued or chosen, or shutdown begins; the
  // reporting thread waits on it.
  Handoff requestQueued_;
  // Signalled when a report ends; waitUntilReported waits on it.
  Handoff reportEnded_;

  mutable std::mutex mutex_;
  // Notified when shutdown begins or a held request is chosen, for a
  // reporting thread that waits for a report to be due, and when a chosen
  // request's report ends, for reportHeld and reportAllHeld.
  std::condition_variable changed_;
  // All below guarded by mutex_.
  int requests_ = 0;
  std::deque<Request> queue_;
  std::vector<Request> neverReported_;
  bool holding_ = false;
  std::deque<Request> held_;
  // Held requests to be reported next, ahead of queue_.
  std::deque<Request> chosen_;
  // The place of the chosen request being reported; 0 when none is.
  int reportingChosen_ = 0;
  int reportsInProgress_ = 0;
  bool stopping_ = false;

  // Started by the constructor, joined by shutdown().
  std::thread reportingThread_;
};

// The action server of one name: hands each request to the engine's shared
// servers. Thread-safe (it holds only constants).
class NamedActionServer : public qel::iface::eii::IActionServer {
 public:
  NamedActionServer(std::shared_ptr<EngineActionServers> servers, std::string name);

  void start(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override;
  void stop(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override;

 private:
  const std::shared_ptr<EngineActionServers> servers_;
  const std::string name_;
};

// The engine-information interface of the host: one NamedActionServer for
// each name the engine serves, the same object for every call with one name.
// Thread-safe: its servers are made by the constructor and never changed.
class HostEngineInformation : public qel::iface::eii::IEngineInformationInterface {
 public:
  explicit HostEngineInformation(const std::shared_ptr<EngineActionServers>& servers);

  // The server of `name`; throws std::invalid_argument, listing the names
  // served, for any other.
  std::shared_ptr<qel::iface::eii::IActionServer> getActionServer(const std::string& name) override;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<NamedActionServer>>> servers_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_ACTION_SERVER_H
