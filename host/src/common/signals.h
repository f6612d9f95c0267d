// The signals that end a run early: SIGINT, SIGTERM and SIGHUP (a closed
// terminal or session, taken like SIGTERM).
//
// takeSignals() blocks them in the calling thread; called in main before
// any other thread exists and before the run's first output exists, it
// holds them for the rest of the process, so that one that comes then
// waits until the run takes it; until then they keep their default action
// and end the process wherever it waits. A cycle's worker inherits the
// block (the supervisor passes a signal on as an interrupt).
//
// SignalInbox receives them through a signalfd, for a single-threaded
// poll loop. Thread safety: none; owned by the supervisor's thread.
#ifndef JEQ_HOST_COMMON_SIGNALS_H
#define JEQ_HOST_COMMON_SIGNALS_H

#include <sys/types.h>

#include <csignal>
#include <string>

namespace jeq::host {

// The set of the signals above.
sigset_t endingSignals();

void takeSignals();

// "SIGINT", "SIGSEGV", ... for any signal's number.
std::string signalName(int signal);

class SignalInbox {
 public:
  // Requires takeSignals() first. Throws std::system_error if the system
  // gives no signalfd.
  SignalInbox();
  SignalInbox(const SignalInbox&) = delete;
  SignalInbox& operator=(const SignalInbox&) = delete;
  ~SignalInbox();

  // The descriptor to poll for reading.
  [[nodiscard]] int fd() const { return fd_; }

  struct Taken {
    // The signal's number; 0 if none was waiting.
    int number = 0;
    // The process that sent it; 0 for the kernel (e.g. the terminal's ^C).
    pid_t sender = 0;
  };

  // The next signal taken.
  Taken take();

 private:
  int fd_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_SIGNALS_H
