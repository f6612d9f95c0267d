/*
 * Collects what happens during a cycle, from whichever thread reports it, into counters and lines
 * of text. Between beginTransition() and endTransition() the pieces are held back, then sorted and
 * written as one line, so the line's order does not depend on thread timing alone; outside a
 * transition each piece is written as it comes. One mutex guards this state and both streams, and
 * the methods named with "Locked" expect the caller to hold it.
 */
#include "journal.h"

#include <algorithm>

namespace jeq::host {
namespace {

// Where a piece stands in a transition's line.
constexpr int kRankStateChangedRequest = 0;
constexpr int kRankVerdict = 1;
// Separate from rank 0 so that a request made in a later phase comes after the verdict in the
// line, while one made during the state change comes before it.
constexpr int kRankPerformRequest = 2;
constexpr int kRankReport = 3;
constexpr int kRankCompletion = 4;
constexpr int kRankFailure = 5;

std::string onThread(const std::string& what) {
  // The role is that of the calling thread, so this must run on the thread where the event took
  // place.
  return what + " [" + roleName(currentThreadRole()) + "]";
}

// Erases the line the cursor is on.
constexpr const char* kEraseLine = "\r\x1b[K";

}  // namespace

Counts& Counts::operator+=(const Counts& other) {
  // A counter added to Counts needs its line here too, or sums will leave it out.
  transitions += other.transitions;
  starts += other.starts;
  stops += other.stops;
  reports += other.reports;
  completions += other.completions;
  failures += other.failures;
  return *this;
}

const char* requestKindName(RequestKind kind) {
  return kind == RequestKind::start ? "start" : "stop";
}

std::string requestName(RequestKind kind, int number) {
  return std::string(requestKindName(kind)) + " #" + std::to_string(number);
}

Journal::Journal(std::ostream& out, std::ostream& err, Timeline& timeline, JournalOptions options)
    : out_(out),
      err_(err),
      timeline_(timeline),
      options_(options),
      comparison_(options.compareCycles) {}

void Journal::beginCycle(int cycle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  cycle_ = cycle;
  // The numbers in request names come from these counters, so they start again at #1 in each
  // cycle.
  counts_ = Counts{};
  verdicts_.clear();
  comparison_.beginCycle(cycle);
}

std::string Journal::endCycle() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return comparison_.endCycle();
}

void Journal::print(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!options_.quiet) {
    writeLocked(out_, line);
  }
}

void Journal::summary(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Written even with the quiet option, unlike print().
  writeLocked(out_, line);
}

void Journal::progress(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // What was printed earlier is pushed out first, so that it does not appear after the progress
  // line when both streams share a terminal.
  out_ << std::flush;
  // No newline follows, so the next call can overwrite the line; progressShown_ tells
  // writeLocked() that it has to be erased.
  err_ << kEraseLine << line << std::flush;
  progressShown_ = true;
}

void Journal::endProgress() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (progressShown_) {
    // Ends the line and so leaves it on the screen, where writeLocked() would wipe it.
    err_ << '\n' << std::flush;
    progressShown_ = false;
  }
}

void Journal::error(const std::string& message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  out_ << std::flush;
  writeLocked(err_, "jeq-host: " + message);
}

// Unlike error(), this counts towards the cycle's failures. The full message goes to the error
// stream at once, quiet or not, and the short label into the transition's line.
void Journal::failure(const std::string& label, const std::string& message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), "failure", Timeline::Clock::now(),
                      {{"message", message}, {"cycle", cycle_}});
  }
  ++counts_.failures;
  out_ << std::flush;
  writeLocked(err_, "jeq-host: " + message);
  // Outside a transition the label is dropped, since addLocked() would write it as a second line
  // about the same failure.
  if (openState_) {
    addLocked(kRankFailure, onThread(label));
  }
}

void Journal::beginTransition(int state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.transitions;
  openState_ = state;
  phase_ = Phase::stateChanged;
  pieces_.clear();
  // Cleared here and not in endTransition(), so that latestVerdicts() can still be asked after the
  // transition has ended.
  verdicts_.clear();
}

void Journal::setPhase(Phase phase) {
  const std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
}

std::string Journal::endTransition() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Rank decides first and arrival second. Pieces arriving as rank 1, rank 3, rank 1 with sequence
  // 6, 7, 8 come out as 6, 8, 7.
  std::stable_sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.sequence < b.sequence;
  });
  std::string line = "state " + std::to_string(openState_.value_or(0)) + ":";
  // A space before the first piece and "; " before the others, as in "state 3: a; b".
  const char* separator = " ";
  for (const Piece& piece : pieces_) {
    line += separator + piece.text;
    separator = "; ";
  }
  if (pieces_.empty()) {
    line += " no client registered";
  }
  // From here on, pieces that arrive late are written as "between transitions".
  openState_.reset();
  phase_ = Phase::settling;
  pieces_.clear();
  // The comparison gets the line even when quiet keeps it from being written.
  comparison_.add(line);
  if (!options_.quiet) {
    writeLocked(out_, line);
  }
  return line;
}

void Journal::verdict(int client, bool work) {
  const char* word = work ? "SOMETHING_TO_DO" : "NOTHING_TO_DO";
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), std::string("verdict ") + word, Timeline::Clock::now(),
                      {{"client", client}, {"cycle", cycle_}});
  }
  verdicts_.push_back(work);
  // Client 1 goes unnamed, so a run with one client reads "verdict ..." while the second reads
  // "client 2 verdict ...".
  const std::string who = client == 1 ? "" : "client " + std::to_string(client) + " ";
  addLocked(kRankVerdict, onThread(who + "verdict " + word));
}

RequestTicket Journal::request(RequestKind kind) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Starts and stops are numbered apart, each from 1. The increment happens under the lock, so two
  // threads never get the same number for one kind.
  const int number = kind == RequestKind::start ? ++counts_.starts : ++counts_.stops;
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), requestName(kind, number), Timeline::Clock::now(),
                      {{"cycle", cycle_}});
  }
  addLocked(requestRankLocked(), onThread(requestName(kind, number)));
  // The ticket carries the state the request was made in, or none when no transition was open.
  return RequestTicket{number, openState_};
}

void Journal::reported(RequestKind kind, int number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.reports;
  addLocked(kRankReport, onThread(requestName(kind, number) + " reported"));
}

void Journal::withheld(RequestKind kind, int number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Takes the place of the report in the line, but is not counted as one and names no thread.
  addLocked(kRankReport, requestName(kind, number) + " held, never reported (--never-report)");
}

void Journal::completion(int client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.completions;
  const std::string who = client == 1 ? "" : " of client " + std::to_string(client);
  addLocked(kRankCompletion, onThread("completion" + who));
}

void Journal::lateCompletion(int client, int state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Counts like a completion in time, but its transition's line has been written, so it gets a
  // line of its own. It bypasses addLocked() to stay out of the line of a transition that may be
  // open now.
  ++counts_.completions;
  if (!options_.quiet) {
    writeLocked(out_,
                onThread("late: the completion of client " + std::to_string(client) + " in state " +
                         std::to_string(state) + " ran after its wait had ended"));
  }
}

Counts Journal::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::vector<bool> Journal::latestVerdicts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return verdicts_;
}

void Journal::addLocked(int rank, const std::string& text) {
  if (!openState_) {
    if (!options_.quiet) {
      writeLocked(out_, "between transitions: " + text);
    }
    return;
  }
  // The sequence number keeps pieces of equal rank in order of arrival. It runs on across
  // transitions, as only its order within one matters.
  pieces_.push_back(Piece{rank, sequence_++, text});
}

void Journal::writeLocked(std::ostream& stream, const std::string& text) {
  // The progress line is erased even when the text goes to the other stream, as both may share a
  // terminal.
  if (progressShown_) {
    err_ << kEraseLine << std::flush;
    progressShown_ = false;
  }
  // Flushed line by line, so that text already written is not lost in a buffer if the process
  // dies.
  stream << text << '\n' << std::flush;
}

int Journal::requestRankLocked() const {
  // Every phase but stateChanged, settling included, gives the later rank.
  return phase_ == Phase::stateChanged ? kRankStateChangedRequest : kRankPerformRequest;
}

}  // namespace jeq::host
