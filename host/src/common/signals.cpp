/*
 * Blocks the signals that end a run and reads them from a descriptor instead. takeSignals and
 * SignalInbox use the same set, so what is blocked is what the descriptor delivers.
 */
#include "common/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace jeq::host {

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void takeSignals() {
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string signalName(int signal) {
  // Gives the name without its prefix, "INT" for SIGINT, or null for a number without one.
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

SignalInbox::SignalInbox() {
  const sigset_t set = endingSignals();
  // Non-blocking, so that take answers at once when no signal waits.
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "signalfd");
  }
}

SignalInbox::~SignalInbox() { ::close(fd_); }

SignalInbox::Taken SignalInbox::take() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      return {static_cast<int>(info.ssi_signo), static_cast<pid_t>(info.ssi_pid)};
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Reached when nothing is waiting, and also on other read errors: number stays 0.
    return {};
  }
}

}  // namespace jeq::host
