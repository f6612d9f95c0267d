#include "supervisor/supervisor.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/exit_code.h"
#include "common/text.h"
#include "worker/worker.h"

namespace jeq::host {

std::string interruptAnnouncement(int signal) {
  return signalName(signal) +
         " received; ending the run after the current transition (send it again to end at "
         "once)";
}

Supervisor::Supervisor(const Options& options, const std::string& modulePath,
                       const Scenario& scenario, Timeline& timeline, RunReport& report,
                       Printer& printer, SignalInbox& signals)
    : options_(options),
      modulePath_(modulePath),
      scenario_(scenario),
      timeline_(timeline),
      report_(report),
      printer_(printer),
      signals_(signals) {}

bool Supervisor::interrupted() {
  for (int signal = signals_.take(); signal != 0; signal = signals_.take()) {
    if (firstSignal_ == 0) {
      firstSignal_ = signal;
      printer_.error(interruptAnnouncement(signal));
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
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      std::_Exit(code(ExitCode::unusable));
    }
    runWorker(ends[1], worker.number, options_, modulePath_, scenario_, timeline_);
  }
  ::close(ends[1]);
  worker.pid = pid;
  worker.socket = ends[0];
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
  for (bool open = true; open;) {
    int timeout = -1;
    if (worker.bounded && worker.killedFor.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(worker.deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{worker.socket, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      kill(worker, "the supervisor cannot wait for it (" + errnoText(errno) + ")");
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      for (int signal = signals_.take(); signal != 0; signal = signals_.take()) {
        onSignal(worker, signal);
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      open = readFrom(worker, decoder);
    }
    if (open && worker.bounded && worker.killedFor.empty() && Clock::now() >= worker.deadline) {
      kill(worker, worker.place + " did not return within " +
                       std::to_string(options_.stepTimeout.count()) + " ms (cycle " +
                       std::to_string(number) +
                       "); the worker was stopped; raise --step-timeout if the step is merely "
                       "slow");
    }
  }
  ::close(worker.socket);
  int status = 0;
  while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  int atLeast = 0;
  if (!report_.outcomeReceived()) {
    report_.cycleError(!worker.killedFor.empty() ? worker.killedFor
                                                 : endWithoutOutcome(worker, status));
    if (decoder.broken()) {
      printer_.error("the event stream of cycle " + std::to_string(number) +
                     "'s worker is damaged; run the cycle with --in-process to see more");
    }
    atLeast = code(ExitCode::unusable);
  }
  return report_.endCycle(!worker.interruptSent, atLeast);
}

bool Supervisor::readFrom(Worker& worker, FrameDecoder& decoder) {
  char buffer[65536];
  const ssize_t n = ::recv(worker.socket, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  decoder.append(buffer, static_cast<std::size_t>(n));
  while (const std::optional<Frame> frame = decoder.next()) {
    if (frame->kind == EventKind::bounded || frame->kind == EventKind::unbounded) {
      worker.place = frame->text;
      worker.bounded = frame->kind == EventKind::bounded;
      worker.deadline = Clock::now() + options_.stepTimeout;
    }
    report_.send(frame->kind, frame->text);
  }
  if (decoder.broken()) {
    kill(worker, "the worker of cycle " + std::to_string(worker.number) +
                     " sent a damaged record during " + worker.place);
    return false;
  }
  return true;
}

void Supervisor::onSignal(Worker& worker, int signal) {
  if (firstSignal_ == 0) {
    firstSignal_ = signal;
    printer_.error(interruptAnnouncement(signal));
  } else if (worker.interruptSent) {
    printer_.error("second signal; ending at once");
    kill(worker, "the worker of cycle " + std::to_string(worker.number) + " was stopped during " +
                     worker.place + " by the second signal");
    return;
  }
  if (!worker.interruptSent) {
    worker.interruptSent = true;
    const std::string frame = encodeFrame(EventKind::interrupt, std::to_string(firstSignal_));
    ::send(worker.socket, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
}

void Supervisor::kill(Worker& worker, std::string why) {
  if (worker.killedFor.empty()) {
    worker.killedFor = std::move(why);
    ::kill(worker.pid, SIGKILL);
  }
}

std::string Supervisor::endWithoutOutcome(const Worker& worker, int status) const {
  const std::string where =
      " during " + worker.place + " (cycle " + std::to_string(worker.number) + ")";
  if (WIFSIGNALED(status)) {
    return "the module crashed with " + signalName(WTERMSIG(status)) + where +
           "; run the cycle with --in-process under a debugger to see where";
  }
  if (WIFEXITED(status)) {
    return "the module called exit(" + std::to_string(WEXITSTATUS(status)) + ")" + where +
           "; a module must never end the process it runs in";
  }
  return "the worker of cycle " + std::to_string(worker.number) + " ended" + where;
}

}  // namespace jeq::host
