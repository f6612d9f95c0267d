// Supervisor: runs each cycle of the run in a worker process and turns the
// worker's event stream into the run's report.
//
// It forks the worker while it runs no thread of its own (the supervisor is
// single-threaded by design: a poll loop on the worker's socket and the
// signal inbox), reads its records as they come, and bounds each place the
// worker announces as bounded by --step-timeout: past it the worker is
// killed and the place named. A worker that ends without its outcome record
// is named for what ended it (a signal, or an exit the module called) and
// where. The first signal is passed to the worker as an interrupt, which
// ends its scenario and lets it finish its lifecycle; a second one kills the
// worker at once. Either way the run's report is written.
//
// Thread safety: none; owned by the main thread.
#ifndef JEQ_HOST_SUPERVISOR_SUPERVISOR_H
#define JEQ_HOST_SUPERVISOR_SUPERVISOR_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"
#include "common/signals.h"
#include "common/timeline.h"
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
    int number = 0;
    // The place the worker announced last, and when its bound ends.
    std::string place = "start";
    bool bounded = false;
    Clock::time_point deadline;
    // Why the supervisor killed it, or empty.
    std::string killedFor;
    bool interruptSent = false;
  };

  // Starts the worker of cycle `number`; answers false (with the reason
  // reported) when it cannot.
  bool start(Worker& worker);
  // Reads and handles what the socket holds; answers false at its end.
  bool readFrom(Worker& worker, FrameDecoder& decoder);
  void onSignal(Worker& worker, int signal);
  void kill(Worker& worker, std::string why);
  // Names what ended a worker that sent no outcome.
  [[nodiscard]] std::string endWithoutOutcome(const Worker& worker, int status) const;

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
