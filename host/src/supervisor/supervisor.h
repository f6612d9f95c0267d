// Supervisor: runs each cycle of the run in a worker process and turns the
// worker's event stream into the run's report.
//
// It forks the worker while it runs no thread of its own (the supervisor is
// single-threaded by design: a poll loop on the worker's socket, the signal
// inbox and the worker's pidfd), and believes the worker's records only as
// far as RecordCheck finds them consistent: anything else stops the worker
// as damaged or forged. Every stretch of the worker is bounded by what the
// supervisor computes itself (RecordCheck::bound), whatever the worker
// announces, also once the socket ended: past it the worker is killed and
// the place named. A worker that ends without its outcome record is named
// for what ended it (a signal, an exit the module called, a lost socket)
// and where; one that ends otherwise than with status 0 after it is a
// forged report. Every process the module left when the worker ended is
// named and killed (the supervisor is a child subreaper). A signal sent by
// the worker or one of its processes is the module's fault, not an
// interrupt. The first signal from outside is passed to the worker as an
// interrupt, which ends its scenario and lets it finish its lifecycle; a
// second one kills the worker at once. Either way the run's report is
// written.
//
// Thread safety: none; owned by the main thread.
#ifndef JEQ_HOST_SUPERVISOR_SUPERVISOR_H
#define JEQ_HOST_SUPERVISOR_SUPERVISOR_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"
#include "common/signals.h"
#include "common/timeline.h"
#include "supervisor/record_check.h"
#include "supervisor/run_report.h"

namespace jeq::host {

class Supervisor {
 public:
  Supervisor(const Options& options, const std::string& modulePath, const Scenario& scenario,
             Timeline& timeline, RunReport& report, Printer& printer, SignalInbox& signals);

  // Runs cycle `number` in a fresh worker and adds it to the report.
  CycleOutcome runCycle(int number);

  // Takes a signal that came between cycles, if any; answers whether the
  // run is interrupted.
  bool interrupted();

  // The first signal taken, or 0.
  [[nodiscard]] int interruptedBy() const { return firstSignal_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Worker {
    pid_t pid = -1;
    int socket = -1;
    // A pidfd of the worker, or -1 where the system has none.
    int pidfd = -1;
    int number = 0;
    // When the current stretch began.
    Clock::time_point since;
    // Why the supervisor killed it, or empty.
    std::string killedFor;
    bool interruptSent = false;
    // Whether its outcome, its last record, was read.
    bool outcomeRead = false;
    // The signals that came from outside during its life, by number.
    std::uint64_t outsideSignals = 0;
  };

  // Starts the worker of cycle `number`; answers false (with the reason
  // reported) when it cannot.
  bool start(Worker& worker);
  // Reads and handles what the socket holds (without waiting when
  // `drain`); answers false at its end.
  bool readFrom(Worker& worker, FrameDecoder& decoder, RecordCheck& check, bool drain);
  // Lets the worker's next records gather before they are read, for a
  // moment that the worker's end or a signal cuts short.
  void gatherRecords(const Worker& worker);
  void takeSignals(Worker& worker, const RecordCheck& check);
  void onSignal(Worker& worker, int signal, const RecordCheck& check);
  void kill(Worker& worker, std::string why);
  // Waits for the worker's end, bounded by the check's stretch, and leaves
  // it to be reaped.
  void waitForEnd(Worker& worker, FrameDecoder& decoder, RecordCheck& check);
  // What was wrong with the cycle's end, or "" when nothing was.
  [[nodiscard]] std::string endProblem(const Worker& worker, int status,
                                       const FrameDecoder& decoder, const RecordCheck& check) const;
  // Names what ended a worker that sent no outcome.
  [[nodiscard]] std::string endWithoutOutcome(const Worker& worker, int status,
                                              const FrameDecoder& decoder,
                                              const RecordCheck& check) const;

  const Options& options_;
  const std::string& modulePath_;
  const Scenario& scenario_;
  Timeline& timeline_;
  RunReport& report_;
  Printer& printer_;
  SignalInbox& signals_;
  int firstSignal_ = 0;
};

// The same announcement for an interrupt in either kind of run.
std::string interruptAnnouncement(int signal);

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_SUPERVISOR_H
