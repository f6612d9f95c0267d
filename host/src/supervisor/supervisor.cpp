#include "supervisor/supervisor.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "common/exit_code.h"
#include "common/text.h"
#include "supervisor/module_processes.h"
#include "worker/worker.h"

namespace jeq::host {

std::string interruptAnnouncement(int signal) {
  return signalName(signal) +
         " received; ending the run after the current transition (send it again to end at "
         "once)";
}

namespace {

// The pidfd of `pid`, or -1 where the system gives none.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// How long the processes the module left may take to be killed.
constexpr std::chrono::milliseconds kLeftoverBound{5000};
// How often the end of a worker without a pidfd is looked for.
constexpr int kEndPollMs = 20;
// How long the worker's records may gather between two reads: a worker
// sends one at every step of a transition, and a wake-up of the supervisor
// for each would cost more than reading them, on the worker's CPUs.
constexpr long kGatherNs = 100'000;

bool isEndingSignal(int signal) {
  const sigset_t set = endingSignals();
  return signal > 0 && signal < 64 && sigismember(&set, signal) == 1;
}

std::uint64_t signalBit(int signal) {
  return signal > 0 && signal < 64 ? std::uint64_t{1} << signal : 0;
}

// The one wording of a report the supervisor does not believe.
std::string forgedReport(const std::string& what) {
  return "the worker's report is damaged or forged (" + what + ")";
}

// How a reaped worker ended: "with SIGSEGV", "with status 1".
std::string endedWith(int status) {
  return WIFSIGNALED(status) ? "with " + signalName(WTERMSIG(status))
                             : "with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Supervisor::Supervisor(const Options& options, const std::string& modulePath,
                       const Scenario& scenario, Timeline& timeline, RunReport& report,
                       Printer& printer, SignalInbox& signals)
    : options_(options),
      modulePath_(modulePath),
      scenario_(scenario),
      timeline_(timeline),
      report_(report),
      printer_(printer),
      signals_(signals) {
  adoptOrphans();
}

bool Supervisor::interrupted() {
  for (SignalInbox::Taken signal = signals_.take(); signal.number != 0; signal = signals_.take()) {
    if (signal.sender != 0 && isDescendant(signal.sender)) {
      continue;
    }
    if (firstSignal_ == 0) {
      firstSignal_ = signal.number;
      printer_.error(interruptAnnouncement(signal.number));
    }
  }
  return firstSignal_ != 0;
}

bool Supervisor::start(Worker& worker) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    report_.runError("cannot start the worker of cycle " + std::to_string(worker.number) + " (" +
                         errnoText(errno) + "); free some descriptors, or run with --in-process",
                     code(ExitCode::unusable));
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    report_.runError("cannot start the worker of cycle " + std::to_string(worker.number) + " (" +
                         errnoText(error) +
                         "); free some memory or processes, or run with "
                         "--in-process",
                     code(ExitCode::unusable));
    return false;
  }
  if (pid == 0) {
    ::close(ends[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      std::_Exit(code(ExitCode::unusable));
    }
    runWorker(ends[1], worker.number, options_, modulePath_, scenario_, timeline_);
  }
  ::close(ends[1]);
  // Set on both sides, so that the group exists before either goes on.
  ::setpgid(pid, pid);
  worker.pid = pid;
  worker.socket = ends[0];
  worker.pidfd = openPidfd(pid);
  worker.since = Clock::now();
  return true;
}

CycleOutcome Supervisor::runCycle(int number) {
  report_.beginCycle(number);
  Worker worker;
  worker.number = number;
  if (!start(worker)) {
    return report_.endCycle(false, code(ExitCode::unusable));
  }
  FrameDecoder decoder;
  RecordCheck check(options_, scenario_);
  waitForEnd(worker, decoder, check);
  // What the module left is killed before the socket is read to its end,
  // so that no process of the module's keeps it going.
  int status = 0;
  while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<pid_t> leftovers = killChildren(killGroup(worker.pid), kLeftoverBound);
  if (worker.killedFor.empty()) {
    readFrom(worker, decoder, check, true);
  }
  ::close(worker.socket);
  if (worker.pidfd >= 0) {
    ::close(worker.pidfd);
  }
  int atLeast = 0;
  if (const std::string problem = endProblem(worker, status, decoder, check); !problem.empty()) {
    report_.cycleError(problem);
    atLeast = code(ExitCode::unusable);
  }
  if (!leftovers.empty()) {
    const bool one = leftovers.size() == 1;
    report_.cycleError("the module left " + processesText(leftovers) + " running after " +
                       check.lastStep() + " (cycle " + std::to_string(number) + "); " +
                       (one ? "it was" : "they were") +
                       " killed; a module must end every process it starts by terminateModule");
    atLeast = code(ExitCode::unusable);
  }
  return report_.endCycle(!worker.interruptSent, atLeast);
}

void Supervisor::waitForEnd(Worker& worker, FrameDecoder& decoder, RecordCheck& check) {
  bool socketOpen = true;
  for (;;) {
    const Clock::time_point deadline = worker.since + check.bound();
    int timeout = -1;
    if (worker.killedFor.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (worker.pidfd < 0) {
      timeout = timeout < 0 ? kEndPollMs : std::min(timeout, kEndPollMs);
    }
    pollfd fds[3] = {{socketOpen && worker.killedFor.empty() ? worker.socket : -1, POLLIN, 0},
                     {signals_.fd(), POLLIN, 0},
                     {worker.pidfd, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
      kill(worker, "the supervisor cannot wait for the worker of cycle " +
                       std::to_string(worker.number) + " (" + errnoText(errno) + ")");
    }
    // The socket first: records written before a signal was sent come
    // before it.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      socketOpen = readFrom(worker, decoder, check, false);
      if (socketOpen && !worker.outcomeRead && worker.killedFor.empty()) {
        gatherRecords(worker);
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      takeSignals(worker, check);
    }
    if (worker.pidfd < 0 || (fds[2].revents & POLLIN) != 0) {
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(worker.pid), &ended, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          ended.si_pid == worker.pid) {
        if ((ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) &&
            isEndingSignal(ended.si_status)) {
          // A signal from outside that ended the worker too reached the
          // inbox before the worker could end of it.
          takeSignals(worker, check);
        }
        return;
      }
    }
    // The stretch as the records read since the poll left it.
    if (worker.killedFor.empty() && Clock::now() >= worker.since + check.bound()) {
      kill(worker, check.overrun(worker.number));
    }
  }
}

bool Supervisor::readFrom(Worker& worker, FrameDecoder& decoder, RecordCheck& check, bool drain) {
  char buffer[65536];
  // Draining takes what the socket held when the worker ended, and no more
  // than the most a worker can have left in it.
  std::size_t budget = 2 * FrameDecoder::kMaxPayload;
  do {
    const ssize_t n = ::recv(worker.socket, buffer, sizeof buffer, drain ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 && errno == EAGAIN;
    }
    decoder.append(buffer, static_cast<std::size_t>(n));
    budget -= std::min(budget, static_cast<std::size_t>(n));
    while (const std::optional<Frame> frame = decoder.next()) {
      if (const MaybeError forged = check.take(*frame, worker.interruptSent)) {
        kill(worker, forgedReport(forged->message()) + " during " + check.place() + " (cycle " +
                         std::to_string(worker.number) +
                         "); the module must leave the host's descriptors alone");
        return false;
      }
      if (check.moved()) {
        worker.since = Clock::now();
      }
      worker.outcomeRead = worker.outcomeRead || frame->kind == EventKind::outcome;
      report_.send(frame->kind, frame->text);
    }
    if (decoder.broken()) {
      kill(worker, forgedReport(decoder.brokenBy()) + " during " + check.place() + " (cycle " +
                       std::to_string(worker.number) +
                       "); the module must leave the host's descriptors alone");
      return false;
    }
  } while (drain && budget > 0);
  return true;
}

void Supervisor::gatherRecords(const Worker& worker) {
  // The worker's end and a signal are looked at as the loop does; a worker
  // without a pidfd ends the pause no sooner than its moment.
  pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {worker.pidfd, POLLIN, 0}};
  const timespec moment{0, kGatherNs};
  ::ppoll(fds, 2, &moment, nullptr);
}

void Supervisor::takeSignals(Worker& worker, const RecordCheck& check) {
  for (SignalInbox::Taken signal = signals_.take(); signal.number != 0; signal = signals_.take()) {
    if (signal.sender != 0 && (signal.sender == worker.pid || isDescendant(signal.sender))) {
      kill(worker, "the module sent " + signalName(signal.number) + " to the host during " +
                       check.place() + " (cycle " + std::to_string(worker.number) +
                       "); the worker was stopped; a module must never signal the process "
                       "that hosts it");
      continue;
    }
    worker.outsideSignals |= signalBit(signal.number);
    onSignal(worker, signal.number, check);
  }
}

void Supervisor::onSignal(Worker& worker, int signal, const RecordCheck& check) {
  if (firstSignal_ == 0) {
    firstSignal_ = signal;
    printer_.error(interruptAnnouncement(signal));
  } else if (worker.interruptSent) {
    printer_.error("second signal; ending at once");
    kill(worker, "the worker of cycle " + std::to_string(worker.number) + " was stopped during " +
                     check.place() + " by the second signal");
    return;
  }
  if (!worker.interruptSent) {
    worker.interruptSent = true;
    const std::string frame = encodeFrame(EventKind::interrupt, std::to_string(firstSignal_));
    ::send(worker.socket, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void Supervisor::kill(Worker& worker, std::string why) {
  if (worker.killedFor.empty()) {
    worker.killedFor = std::move(why);
    ::kill(worker.pid, SIGKILL);
  }
}

std::string Supervisor::endProblem(const Worker& worker, int status, const FrameDecoder& decoder,
                                   const RecordCheck& check) const {
  if (!worker.killedFor.empty()) {
    return worker.killedFor;
  }
  if (!report_.outcomeReceived()) {
    if (WIFSIGNALED(status) && (worker.outsideSignals & signalBit(WTERMSIG(status))) != 0) {
      // The user's interrupt, which reached the worker too: the run is
      // interrupted, and nothing is wrong with the module.
      return "";
    }
    return endWithoutOutcome(worker, status, decoder, check);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "";
  }
  return forgedReport("the worker ended " + endedWith(status) + " after its outcome") + " (cycle " +
         std::to_string(worker.number) + "); a module must never end the process it runs in";
}

std::string Supervisor::endWithoutOutcome(const Worker& worker, int status,
                                          const FrameDecoder& decoder,
                                          const RecordCheck& check) const {
  const std::string cycle = std::to_string(worker.number);
  const std::string where = " during " + check.place() + " (cycle " + cycle + ")";
  if (decoder.pending()) {
    // The outcome may be in what never came whole: the worker's end is not
    // the module's to be blamed for.
    const std::size_t whole = decoder.pendingFrameSize();
    return forgedReport("its last record is unfinished: " + std::to_string(decoder.pendingBytes()) +
                        (whole != 0 ? " of " + std::to_string(whole) + " bytes came"
                                    : " bytes of its header came")) +
           where + "; the worker ended " + endedWith(status) +
           "; the module must leave the host's descriptors alone";
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    return "the worker of cycle " + cycle + " was killed by SIGKILL from outside the host" + where +
           "; the kernel's OOM killer may have ended it (see the kernel log), or another "
           "process did";
  }
  if (WIFSIGNALED(status)) {
    return "the module crashed with " + signalName(WTERMSIG(status)) + where +
           "; run the cycle with --in-process under a debugger to see where";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kLostSocketStatus) {
    return "the worker of cycle " + cycle + " lost its socket to the supervisor" + where +
           "; the module must leave the host's descriptors alone";
  }
  if (WIFEXITED(status)) {
    return "the module called exit(" + std::to_string(WEXITSTATUS(status)) + ")" + where +
           "; a module must never end the process it runs in";
  }
  return "the worker of cycle " + cycle + " ended" + where;
}

}  // namespace jeq::host
