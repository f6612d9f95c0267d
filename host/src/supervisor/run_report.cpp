/*
 * Turns the worker's records into the run's output and totals. Between beginCycle() and
 * endCycle(), send() prints lines, appends timeline events and gathers counts in current_;
 * endCycle() settles that cycle's exit code and folds it into summary_. The methods called after
 * construction share one mutex, and those named ...Locked count on their caller holding it. The
 * constructor opens the timeline and finishTimeline() ends it, so that call comes after the last
 * cycle.
 */
#include "supervisor/run_report.h"

#include <charconv>

#include "common/exit_code.h"
#include "common/timeline.h"

namespace jeq::host {

RunReport::RunReport(Printer& printer, OutputFile* timeline, bool compareCycles,
                     const std::vector<std::string>& servers)
    : printer_(printer), timeline_(timeline), comparison_(compareCycles) {
  // servedLocked() counts only for servers it finds in this map, so each one has to be entered
  // here, with zero counts, before the first record comes.
  for (const std::string& server : servers) {
    summary_.servers[server] = Counts{};
  }
  if (timeline_ == nullptr) {
    return;
  }
  // Opens a JSON array that finishTimeline() closes. send() puts a comma before each event it
  // adds, so timelineMetadata() has to give at least one event for the array to be well formed.
  std::string opening = "[";
  const char* separator = "\n";
  for (const std::string& event : timelineMetadata()) {
    opening += separator + event;
    separator = ",\n";
  }
  timeline_->write(opening);
}

void RunReport::beginCycle(int cycle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  comparison_.beginCycle(cycle);
  current_ = CycleOutcome{};
  outcomeReceived_ = false;
  cycle_ = cycle;
  place_.clear();
  state_.reset();
}

void RunReport::send(EventKind kind, std::string_view text) {
  // Held through the printing, which keeps a record's line and its effect on the totals together;
  // Printer takes its own mutex inside this one.
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (kind) {
    case EventKind::out:
      printer_.out(text);
      return;
    case EventKind::err:
      errorLocked(text, true);
      return;
    case EventKind::failure:
      ++current_.counts.failures;
      errorLocked(text, true);
      return;
    case EventKind::transition:
      comparison_.add(std::string(text));
      printer_.out(text);
      return;
    case EventKind::timeline:
      if (timeline_ != nullptr) {
        if (const std::optional<std::string> event = reencodedTraceEvent(text)) {
          timeline_->write(",\n" + *event);
        } else {
          ++droppedTimelineRecords_;
        }
      }
      return;
    case EventKind::counted:
      current_.counts.countOne(text);
      return;
    case EventKind::loaded:
      current_.loaded = true;
      return;
    case EventKind::confirmed:
      ++current_.stepsConfirmed;
      return;
    case EventKind::expectation:
      expectationLocked(text);
      return;
    case EventKind::outcome:
      outcomeReceived_ = true;
      applyOutcome(current_, text);
      return;
    case EventKind::bounded:
    case EventKind::unbounded:
      place_ = text;
      // The state belonged to the place just left; kept, it would stand beside the new place in a
      // first failure.
      state_.reset();
      return;
    case EventKind::state: {
      int state = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), state).ec == std::errc()) {
        state_ = state;
      }
      return;
    }
    case EventKind::served:
      servedLocked(text);
      return;
    case EventKind::interrupt:
    case EventKind::step:
    case EventKind::call:
      return;
  }
}

bool RunReport::outcomeReceived() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return outcomeReceived_;
}

CycleOutcome RunReport::endCycle(bool whole, int atLeast) {
  const std::lock_guard<std::mutex> lock(mutex_);
  CycleOutcome& c = current_;
  // Has to run once a cycle, since it adds current_ to the totals without clearing it. The exit
  // code only rises in the steps below and is final before the summary copies it.
  c.exitCode = std::max(c.exitCode, atLeast);
  if (c.counts.failures > 0 || c.expectationsFailed > 0) {
    c.exitCode = worst(c.exitCode, ExitCode::failed);
  }
  if (const MaybeError difference = comparison_.endCycle(whole && outcomeReceived_)) {
    errorLocked(difference->message(), true);
    c.exitCode = worst(c.exitCode, ExitCode::failed);
  }
  most_.starts = std::max(most_.starts, c.counts.starts);
  most_.stops = std::max(most_.stops, c.counts.stops);
  // The largest sum within one cycle, not the sum of the maxima: cycles with 3 starts and 2 stops,
  // then 2 and 4, give 3, 4 and 6, not 7.
  most_.reports = std::max(most_.reports, c.counts.starts + c.counts.stops);
  RunSummary& s = summary_;
  s.last = c;
  ++s.cycles;
  s.total += c.counts;
  s.expectationsHeld += c.expectationsHeld;
  s.expectationsFailed += c.expectationsFailed;
  s.exitCode = std::max(s.exitCode, c.exitCode);
  return c;
}

void RunReport::runError(const std::string& message, int exit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  errorLocked(message, false);
  summary_.exitCode = std::max(summary_.exitCode, exit);
}

void RunReport::cycleError(const std::string& message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  errorLocked(message, true);
}

void RunReport::errorLocked(std::string_view message, bool inCycle) {
  printer_.error(message);
  // Later errors are printed but leave the first one in place; without `inCycle` its cycle, step
  // and state are not filled in.
  if (summary_.firstFailure) {
    return;
  }
  FirstFailure& first = summary_.firstFailure.emplace();
  first.message = message;
  if (inCycle) {
    first.cycle = cycle_;
    first.step = place_;
    first.state = state_;
  }
}

void RunReport::servedLocked(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return;
  }
  const auto served = summary_.servers.find(std::string(text.substr(space + 1)));
  if (served != summary_.servers.end()) {
    served->second.countOne(text.substr(0, space));
  }
}

MaybeError RunReport::finishTimeline() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (timeline_ == nullptr) {
    return {};
  }
  // No event may follow this: the bracket ends the array and commit() closes the file.
  timeline_->write("\n]\n");
  return timeline_->commit();
}

std::size_t RunReport::droppedTimelineRecords() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return droppedTimelineRecords_;
}

Counts RunReport::mostInACycle() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return most_;
}

RunSummary RunReport::summary() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return summary_;
}

ExpectationTallies RunReport::tallies() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return tallies_;
}

void RunReport::setInterruptedBy(int signal) {
  const std::lock_guard<std::mutex> lock(mutex_);
  summary_.interruptedBy = signal;
  // Replaces the exit code instead of raising it, so the signal's code also displaces a higher one
  // from the cycles; 0 leaves the exit code as it is.
  if (signal != 0) {
    summary_.exitCode = interruptedExit(signal);
  }
}

void RunReport::expectationLocked(std::string_view text) {
  std::size_t place = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), place);
  if (failed != std::errc()) {
    return;
  }
  // `end` is where the number stopped, so "4 held" leaves " held", space included. Any other rest
  // counts as failed, and a text that starts with no number was dropped above.
  const std::string_view verdict(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (verdict == " held") {
    ++current_.expectationsHeld;
    ++tallies_[place].held;
  } else {
    ++current_.expectationsFailed;
    ++tallies_[place].failed;
  }
}

}  // namespace jeq::host
