// Journal: what a person sees of a run, and the counts the scenario's
// expectations are checked against.
//
// The transition server opens a transition with beginTransition and closes it
// with endTransition, which prints one line holding everything observed in
// between (verdicts, requests, reports, completions, failures), each with the
// role of the thread that made it. Observations outside a transition are
// printed at once on a line of their own. Counts start at zero with every
// cycle; starts and stops are numbered each on their own ("start #1",
// "stop #1"). Quiet, it prints only errors and the summary. With a progress
// line (on a terminal), every other output first erases it. The journal
// keeps no line once printed, but what the cycle comparison needs.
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

#include "cycle_comparison.h"
#include "thread_role.h"
#include "timeline.h"

namespace jeq::host {

enum class RequestKind { start, stop };

const char* requestKindName(RequestKind kind);
// E.g. "start #1".
std::string requestName(RequestKind kind, int number);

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

  Counts& operator+=(const Counts& other);
};

// What the action server learns of a request it was given.
struct RequestTicket {
  // Its number among the requests of its kind in this cycle, from 1.
  int number = 0;
  // The state of the transition that made it; empty outside a transition.
  std::optional<int> state;
};

struct JournalOptions {
  bool quiet = false;
  // Whether a later cycle's lines are compared with the first's.
  bool compareCycles = false;
};

class Journal {
 public:
  Journal(std::ostream& out, std::ostream& err, Timeline& timeline, JournalOptions options = {});

  // Starts cycle `cycle` (1-based): counts go back to zero.
  void beginCycle(int cycle);

  // Ends the current cycle: answers the first difference of its lines from
  // the first cycle's (as a message), or empty.
  std::string endCycle();

  // Prints `line` on the output as it is, unless quiet.
  void print(const std::string& line);
  // Prints `line` on the output even when quiet.
  void summary(const std::string& line);
  // Shows `line` as the progress line on the error stream, in place of the
  // previous one; endProgress() ends it with a newline.
  void progress(const std::string& line);
  void endProgress();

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
  // A request reached the action server; answers its number and state.
  RequestTicket request(RequestKind kind);
  // The action server reported request `number` (serverDone returned).
  void reported(RequestKind kind, int number);
  // The action server keeps request `number` and will never report it.
  void withheld(RequestKind kind, int number);
  // The completion of client `client` ran.
  void completion(int client);
  // The completion of client `client` for `state` ran after its wait had
  // ended; it is shown on a line of its own, never in a transition's line.
  void lateCompletion(int client, int state);

  Counts counts() const;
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
  // Writes `text` and a newline on `stream`, erasing the progress line
  // first. Requires mutex_.
  void writeLocked(std::ostream& stream, const std::string& text);

  std::ostream& out_;
  std::ostream& err_;
  Timeline& timeline_;
  const JournalOptions options_;

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  int cycle_ = 0;
  Counts counts_;
  std::optional<int> openState_;
  Phase phase_ = Phase::settling;
  std::vector<Piece> pieces_;
  std::vector<bool> verdicts_;
  CycleComparison comparison_;
  bool progressShown_ = false;
  std::size_t sequence_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_JOURNAL_H
