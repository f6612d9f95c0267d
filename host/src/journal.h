// Journal: what a person sees of a run, and the counts the scenario's
// expectations are checked against.
//
// The transition server opens a transition with beginTransition and closes it
// with endTransition, which prints one line holding everything observed in
// between (verdicts, requests, reports, completions, failures), each with the
// role of the thread that made it. Observations outside a transition are
// printed at once on a line of their own. Counts start at zero with every
// cycle.
//
// Thread safety: every member may be called from any thread; all state and
// both output streams are guarded by one internal mutex, which is held while
// the journal records into the timeline (never the other way round). The
// journal outlives every thread that writes to it.
#ifndef JEQ_HOST_JOURNAL_H
#define JEQ_HOST_JOURNAL_H

#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "thread_role.h"
#include "timeline.h"

namespace jeq::host {

enum class RequestKind { start, stop };

const char* requestKindName(RequestKind kind);

// What the client is being asked at the moment: the transition server sets
// it, so that the journal can show a stop request of stateChanged before the
// verdict and a start request of performAction after it.
enum class Phase { stateChanged, evaluateState, performAction, settling };

struct Counts {
  int transitions = 0;
  int starts = 0;
  int stops = 0;
  int reports = 0;
  int completions = 0;
  int failures = 0;
};

class Journal {
 public:
  Journal(std::ostream& out, std::ostream& err, Timeline& timeline);

  // Starts cycle `cycle` (1-based): counts go back to zero.
  void beginCycle(int cycle);

  // Prints `line` on the output as it is.
  void print(const std::string& line);

  // Prints "jeq-host: <message>" on the error stream; counts nothing.
  void error(const std::string& message);

  // A fault seen at run time: `message` is printed as an error and counted;
  // `label` (e.g. "performAction failed") is shown in the current
  // transition's line.
  void failure(const std::string& label, const std::string& message);

  // Opens the line of a transition to `state`.
  void beginTransition(int state);
  void setPhase(Phase phase);
  // Closes the current transition, prints its line and returns it.
  std::string endTransition();

  // Client `client` (1-based) answered evaluateState with `work`.
  void verdict(int client, bool work);
  // A request reached the action server; answers its number in this cycle
  // (starts and stops are numbered together, from 1).
  int request(RequestKind kind);
  // The action server reported request `number` (serverDone returned).
  void reported(RequestKind kind, int number);
  // The action server keeps request `number` and will never report it.
  void withheld(RequestKind kind, int number);
  // The completion of client `client` ran.
  void completion(int client);

  Counts counts() const;
  // The lines of this cycle's transitions, in order.
  std::vector<std::string> transitionLines() const;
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

  std::ostream& out_;
  std::ostream& err_;
  Timeline& timeline_;

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  int cycle_ = 0;
  Counts counts_;
  std::optional<int> openState_;
  Phase phase_ = Phase::settling;
  std::vector<Piece> pieces_;
  std::vector<bool> verdicts_;
  std::vector<std::string> lines_;
  std::size_t sequence_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_JOURNAL_H
