// RunReport: the supervisor's account of a run. It takes the events of
// each cycle (from the cycle's worker, or straight from the cycle in a run
// without one), prints them, counts them, tallies the expectations,
// compares the cycles, writes the timeline (each of its records parsed and
// written as the host's own JSON, or left out when it is none), and at the end holds the run's
// summary.
//
// Thread safety: every member may be called from any thread (in a run
// without a worker, the cycle's threads send to it directly); all state is
// guarded by one internal mutex. The printer and the timeline file outlive
// the report.
#ifndef JEQ_HOST_SUPERVISOR_RUN_REPORT_H
#define JEQ_HOST_SUPERVISOR_RUN_REPORT_H

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/event_stream.h"
#include "supervisor/cycle_comparison.h"
#include "supervisor/output_file.h"
#include "supervisor/printer.h"
#include "supervisor/summary.h"

namespace jeq::host {

class RunReport : public EventSink {
 public:
  // `timeline`: the open timeline file, or nullptr; the report writes its
  // opening at once. `servers`: the names of the action servers the engine
  // serves; the counts of no other name are kept, whatever a worker sends.
  RunReport(Printer& printer, OutputFile* timeline, bool compareCycles,
            const std::vector<std::string>& servers);

  // Starts cycle `cycle` (1-based).
  void beginCycle(int cycle);

  void send(EventKind kind, std::string_view text) override;

  // Whether the current cycle's worker sent its outcome (its last record).
  [[nodiscard]] bool outcomeReceived() const;

  // Ends the current cycle and adds it to the summary: answers the cycle's
  // outcome. `whole`: whether the cycle ran to its end without interrupt,
  // so that it is compared with the others. `atLeast` raises its exit code.
  CycleOutcome endCycle(bool whole, int atLeast = 0);

  // An error of the run itself (not of a cycle): printed, and raises the
  // run's exit code to at least `exit`.
  void runError(const std::string& message, int exit);

  // An error of the current cycle that the supervisor found itself (a
  // worker that crashed, exited or was stopped): printed.
  void cycleError(const std::string& message);

  // Writes the timeline's closing and renames it into place; answers
  // nothing, or the system's reason.
  [[nodiscard]] MaybeError finishTimeline();

  // The timeline records left out because they were no trace event.
  [[nodiscard]] std::size_t droppedTimelineRecords() const;

  // The most of each count that one cycle reached.
  [[nodiscard]] Counts mostInACycle() const;
  [[nodiscard]] RunSummary summary() const;
  [[nodiscard]] ExpectationTallies tallies() const;
  void setInterruptedBy(int signal);

 private:
  void expectationLocked(std::string_view text);
  // Prints `message` as an error and keeps it if it is the run's first;
  // `inCycle`: whether it belongs to the current cycle.
  void errorLocked(std::string_view message, bool inCycle);
  void servedLocked(std::string_view text);

  Printer& printer_;
  OutputFile* const timeline_;

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  CycleComparison comparison_;
  RunSummary summary_;
  ExpectationTallies tallies_;
  CycleOutcome current_;
  Counts most_;
  bool outcomeReceived_ = false;
  // Where the current cycle is, for the first failure.
  int cycle_ = 0;
  std::string place_;
  std::optional<int> state_;
  std::size_t droppedTimelineRecords_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_RUN_REPORT_H
