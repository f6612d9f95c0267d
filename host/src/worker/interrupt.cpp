/*
 * Turns the first ending signal into a stored number that wakes sleepers and registered callbacks,
 * and a second one into immediate exit. The watch's thread calls request(), whose compare-exchange
 * settles which signal came first. sleepFor() and Wake read that number under the mutex, so a
 * request reaches them through their own check or through the wake-up that follows it.
 */
#include "worker/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "common/signals.h"

namespace jeq::host {

bool Interruption::request(int signal) {
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) {
    return false;
  }
  // Taken after the signal is stored: a sleeper that has just read 0 keeps the mutex until it
  // waits, so the notification cannot fall between its check and its wait.
  const std::lock_guard<std::mutex> lock(mutex_);
  requested_.notify_all();
  for (const std::function<void()>* wake : wakes_) {
    (*wake)();
  }
  return true;
}

Interruption::Wake::Wake(Interruption& interruption, std::function<void()> wake)
    : interruption_(interruption), wake_(std::move(wake)) {
  const std::lock_guard<std::mutex> lock(interruption_.mutex_);
  interruption_.wakes_.push_back(&wake_);
  // The wake is already listed, so a request() that has stored its signal but still waits for the
  // mutex calls it again; a wake must bear running twice.
  if (interruption_.requested()) {
    wake_();
  }
}

Interruption::Wake::~Wake() {
  const std::lock_guard<std::mutex> lock(interruption_.mutex_);
  auto& wakes = interruption_.wakes_;
  wakes.erase(std::find(wakes.begin(), wakes.end(), &wake_));
}

bool Interruption::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return requested_.wait_for(lock, duration, [this] { return requested(); });
}

SignalWatch::SignalWatch(Interruption& interruption, std::function<void(int)> announce)
    : interruption_(interruption), announce_(std::move(announce)) {
  thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
  // Set before the SIGINT below, so that watch() takes that signal as its cue to return, not as an
  // interruption.
  ending_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
}

void SignalWatch::watch() {
  const sigset_t set = endingSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) {
      continue;
    }
    if (ending_.load(std::memory_order_acquire)) {
      return;
    }
    if (interruption_.request(signal)) {
      announce_(signal);
      continue;
    }
    constexpr char kAtOnce[] = "jeq-host: second signal; ending at once\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
    // Skips destructors and atexit handlers, which could block on a stuck thread; SIGINT (2) gives
    // status 130.
    std::_Exit(128 + signal);
  }
}

}  // namespace jeq::host
