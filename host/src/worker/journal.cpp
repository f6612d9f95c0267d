/*
 * Collects what several threads observe during a transition as ranked pieces and sends them as one
 * sorted line, while counts go out as soon as they grow. beginTransition() sets openState_, by
 * which addLocked() decides whether a text is kept for the line or sent at once; endTransition()
 * sorts and sends the pieces, then closes the state. The helpers ending in Locked run under the
 * caller's lock; as mutex_ is not recursive, they must not call a public method that takes it.
 */
#include "worker/journal.h"

#include <algorithm>

#include "common/verdict.h"

namespace jeq::host {
namespace {

// Where a piece stands in a transition's line.
constexpr int kRankStateChangedRequest = 0;
constexpr int kRankVerdict = 1;
constexpr int kRankPerformRequest = 2;
constexpr int kRankReport = 3;
constexpr int kRankCompletion = 4;
constexpr int kRankFailure = 5;

// Reads the role of the calling thread, so it has to run on the thread that made the observation.
std::string onThread(const std::string& what) {
  return what + " [" + roleName(currentThreadRole()) + "]";
}

}  // namespace

const char* requestKindName(RequestKind kind) {
  return kind == RequestKind::start ? "start" : "stop";
}

std::string requestName(RequestKind kind, int number) {
  return std::string(requestKindName(kind)) + " #" + std::to_string(number);
}

Journal::Journal(EventSink& sink, Timeline& timeline, int cycle)
    : sink_(sink), timeline_(timeline), cycle_(cycle) {}

// Bypasses addLocked(): the line goes out at once even while a transition is open, and does not
// become a piece of it.
void Journal::print(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sink_.send(EventKind::out, line);
}

void Journal::error(const std::string& message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), "error", Timeline::Clock::now(),
                      {{"message", message}, {"cycle", cycle_}});
  }
  sink_.send(EventKind::err, message);
}

void Journal::failure(const std::string& label, const std::string& message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), "failure", Timeline::Clock::now(),
                      {{"message", message}, {"cycle", cycle_}});
  }
  // Raised directly, not through countLocked(), so no counted event goes out; the failure event
  // itself tells of the growth.
  ++counts_.failures;
  sink_.send(EventKind::failure, message);
  // Outside a transition the failure event stands alone; addLocked() would send the label as a
  // second line.
  if (openState_) {
    addLocked(kRankFailure, onThread(label));
  }
}

void Journal::enter(const std::string& call) { sink_.send(EventKind::call, call); }

void Journal::beginTransition(int state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  countLocked(&Counts::transitions);
  sink_.send(EventKind::state, std::to_string(state));
  openState_ = state;
  phase_ = Phase::stateChanged;
  pieces_.clear();
  // Cleared here and not in endTransition(), so that latestVerdicts() still answers after the
  // transition has closed.
  verdicts_.clear();
}

void Journal::setPhase(Phase phase) {
  const std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
}

std::string Journal::endTransition() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Threads may record in any order. Rank restores the reading order and sequence keeps arrival
  // order within a rank: a completion (4), a report (3) and a verdict (1) recorded in that order
  // come out as verdict, report, completion.
  std::stable_sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.sequence < b.sequence;
  });
  std::string line = "state " + std::to_string(openState_.value_or(0)) + ":";
  const char* separator = " ";
  for (const Piece& piece : pieces_) {
    line += separator + piece.text;
    separator = "; ";
  }
  if (pieces_.empty()) {
    line += " no client registered";
  }
  // From here on observations are sent on lines of their own. sequence_ runs on across
  // transitions, since the sort needs just the relative order.
  openState_.reset();
  phase_ = Phase::settling;
  pieces_.clear();
  sink_.send(EventKind::transition, line);
  return line;
}

void Journal::verdict(int client, bool work) {
  const char* word = verdictWord(work);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), std::string("verdict ") + word, Timeline::Clock::now(),
                      {{"client", client}, {"cycle", cycle_}});
  }
  // Appended in call order, so the index matches the client (client 1 at index 0) as long as
  // verdicts are recorded in client order.
  verdicts_.push_back(work);
  const std::string who = client == 1 ? "" : "client " + std::to_string(client) + " ";
  addLocked(kRankVerdict, onThread(who + "verdict " + word));
}

RequestTicket Journal::request(RequestKind kind, const std::string& server, bool nameServer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Starts and stops have separate counters: start, stop, start are numbered start #1, stop #1,
  // start #2.
  const Count count = kind == RequestKind::start ? &Counts::starts : &Counts::stops;
  const int number = countLocked(count);
  countServedLocked(count, server);
  const std::string what = (nameServer ? server + " " : "") + requestName(kind, number);
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), what, Timeline::Clock::now(),
                      {{"server", server}, {"cycle", cycle_}});
  }
  // Includes the server's name when nameServer is set, but not the thread's role, which is added
  // for the line alone.
  latestRequest_ = what;
  addLocked(requestRankLocked(), onThread(latestRequest_));
  // The ticket copies the state, so its holder can still tell which transition made the request
  // after that one has closed.
  return RequestTicket{number, openState_};
}

void Journal::reported(RequestKind kind, int number, const std::string& server, bool nameServer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  countLocked(&Counts::reports);
  countServedLocked(&Counts::reports, server);
  addLocked(kRankReport,
            onThread((nameServer ? server + " " : "") + requestName(kind, number) + " reported"));
}

// Leaves the reports count alone, since nothing was reported, and takes the report's place in the
// line.
void Journal::withheld(RequestKind kind, int number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  addLocked(kRankReport, requestName(kind, number) + " held, never reported (--never-report)");
}

void Journal::completion(int client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  countLocked(&Counts::completions);
  const std::string who = client == 1 ? "" : " of client " + std::to_string(client);
  addLocked(kRankCompletion, onThread("completion" + who));
}

void Journal::lateCompletion(int client, int state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  countLocked(&Counts::completions);
  // Counted like a completion in time, but sent past addLocked(), because the transition open by
  // now may be a later one than `state`.
  sink_.send(EventKind::out,
             onThread("late: the completion of client " + std::to_string(client) + " in state " +
                      std::to_string(state) + " ran after its wait had ended"));
}

Counts Journal::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::string Journal::latestRequest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return latestRequest_;
}

std::vector<bool> Journal::latestVerdicts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return verdicts_;
}

void Journal::addLocked(int rank, const std::string& text) {
  if (!openState_) {
    sink_.send(EventKind::out, "between transitions: " + text);
    return;
  }
  pieces_.push_back(Piece{rank, sequence_++, text});
}

int Journal::countLocked(Count count) {
  // `count` is a pointer to a member of Counts. The event carries the name and not the value, so a
  // receiver has to add up the events itself.
  const int value = ++(counts_.*count);
  sink_.send(EventKind::counted, countName(count));
  return value;
}

void Journal::countServedLocked(Count count, const std::string& server) {
  sink_.send(EventKind::served, std::string(countName(count)) + " " + server);
}

// Phases other than stateChanged, evaluateState and settling included, place the request after the
// verdict.
int Journal::requestRankLocked() const {
  return phase_ == Phase::stateChanged ? kRankStateChangedRequest : kRankPerformRequest;
}

}  // namespace jeq::host
