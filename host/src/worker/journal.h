// Journal: what one cycle observes, told to the run's event sink, and the
// counts the scenario's expectations are checked against.
//
// The transition server opens a transition with beginTransition and closes it
// with endTransition, which sends one line holding everything observed in
// between (verdicts, requests, reports, completions, failures), each with the
// role of the thread that made it. Observations outside a transition are
// sent at once as a line of their own. Each count that grows is sent too, so
// that the supervisor's figures hold even when the cycle ends in a crash.
// Counts start at zero with the journal, which lives for one cycle; starts
// and stops are numbered each on their own ("start #1", "stop #1"). The
// journal keeps no line once sent.
//
// Thread safety: every member may be called from any thread; all state is
// guarded by one internal mutex, which is held while the journal sends (so
// that the stream's order is the order of the counts) and while it records
// into the timeline (never the other way round). The journal outlives every
// thread that writes to it.
#ifndef JEQ_HOST_WORKER_JOURNAL_H
#define JEQ_HOST_WORKER_JOURNAL_H

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/counts.h"
#include "common/event_stream.h"
#include "common/thread_role.h"
#include "common/timeline.h"

namespace jeq::host {

enum class RequestKind { start, stop };

const char* requestKindName(RequestKind kind);
// E.g. "start #1".
std::string requestName(RequestKind kind, int number);

// What the client is being asked at the moment: the transition server sets
// it, so that the journal can show a stop request of stateChanged before the
// verdict and a start request of performAction after it.
enum class Phase { stateChanged, evaluateState, performAction, settling };

// What the action server learns of a request it was given.
struct RequestTicket {
  // Its number among the requests of its kind in this cycle, from 1.
  int number = 0;
  // The state of the transition that made it; empty outside a transition.
  std::optional<int> state;
};

class Journal {
 public:
  // Journals cycle `cycle` (1-based) into `sink`.
  Journal(EventSink& sink, Timeline& timeline, int cycle);

  // Sends `line` for the output as it is.
  void print(const std::string& line);

  // Sends an error message, and marks it on the timeline; counts nothing.
  void error(const std::string& message);

  // A fault seen at run time: `message` is sent as a failure and counted;
  // `label` (e.g. "performAction failed") is shown in the current
  // transition's line.
  void failure(const std::string& label, const std::string& message);

  // Announces the client call or wait of a transition that the calling
  // thread enters next, e.g. "evaluateState 3", for the supervisor to bound
  // by --timeout.
  void enter(const std::string& call);

  // Opens the line of a transition to `state`.
  void beginTransition(int state);
  void setPhase(Phase phase);
  // Closes the current transition, prints its line and returns it.
  std::string endTransition();

  // Client `client` (1-based) answered evaluateState with `work`.
  void verdict(int client, bool work);
  // A request reached the action server named `server`; answers its number
  // and state. `nameServer`: whether the line names the server (the timeline
  // and the server's own counts always do).
  RequestTicket request(RequestKind kind, const std::string& server, bool nameServer);
  // The action server `server` reported request `number` (serverDone
  // returned).
  void reported(RequestKind kind, int number, const std::string& server, bool nameServer);
  // The action server keeps request `number` and will never report it.
  void withheld(RequestKind kind, int number);
  // The completion of client `client` ran.
  void completion(int client);
  // The completion of client `client` for `state` ran after its wait had
  // ended; it is shown on a line of its own, never in a transition's line.
  void lateCompletion(int client, int state);

  Counts counts() const;
  // The name of the cycle's latest request, e.g. "start #1"; empty before
  // the first.
  std::string latestRequest() const;
  // The verdicts of the latest transition, by client; empty before one.
  std::vector<bool> latestVerdicts() const;

  Timeline& timeline() { return timeline_; }

 private:
  struct Piece {
    int rank;
    std::size_t sequence;
    std::string text;
  };

  // Adds `text`, made on the calling thread, to the open transition (or
  // prints it at once when none is open). Requires mutex_.
  void addLocked(int rank, const std::string& text);
  int requestRankLocked() const;
  // Adds one to `count` and sends that it grew; answers its new value.
  // Requires mutex_.
  int countLocked(Count count);
  // Sends that `count` of the action server `server` grew. Requires mutex_.
  void countServedLocked(Count count, const std::string& server);

  EventSink& sink_;
  Timeline& timeline_;
  const int cycle_;

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  Counts counts_;
  std::optional<int> openState_;
  Phase phase_ = Phase::settling;
  std::vector<Piece> pieces_;
  std::vector<bool> verdicts_;
  std::size_t sequence_ = 0;
  std::string latestRequest_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_JOURNAL_H
