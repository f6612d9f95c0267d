// WakeFloor and CacheLineFloor. See wake_floor.h.
#include "wake_floor.h"

#include "qel/platform/spin_wait.h"

namespace jeq::bench {

using qel::platform::cpuRelax;
using qel::platform::spinUntil;

WakeFloor::WakeFloor(int cpu) : thread_([this, cpu] { run(cpu); }) {}

WakeFloor::~WakeFloor() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool WakeFloor::roundTrip(std::chrono::milliseconds timeout) {
  std::uint64_t target = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Incremented under the mutex so that run() cannot miss it between testing its predicate and
    // going to sleep.
    target = ++requested_;
  }
  wake_.notify_one();
  return waitForCompletions(replies_, target, timeout);
}

void WakeFloor::run(int cpu) {
  pinCurrentThread(cpu);
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The wait releases the mutex while asleep, so roundTrip can take it. Stopping wins over a
    // pending request, which then goes unanswered.
    wake_.wait(lock, [&] { return stopping_ || requested_ != seen; });
    if (stopping_) {
      return;
    }
    // Takes the latest number rather than adding one: if seen is 4 and requested_ is 6, one store
    // of 6 answers both.
    seen = requested_;
    replies_.count.store(seen, std::memory_order_release);
  }
}

CacheLineFloor::CacheLineFloor(int cpu) : thread_([this, cpu] { run(cpu); }) {}

CacheLineFloor::~CacheLineFloor() {
  // Must come first: run() tests stopping_ only outside its polling loop, so join() would hang
  // while pollingFlag_ stayed true.
  end();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CacheLineFloor::begin() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    polling_ = true;
  }
  pollingFlag_.store(true, std::memory_order_release);
  wake_.notify_one();
  while (!awake_.load(std::memory_order_acquire)) {
    cpuRelax();
  }
}

void CacheLineFloor::end() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before pollingFlag_; otherwise run() could leave its polling loop, find polling_
    // still true and start again.
    polling_ = false;
  }
  pollingFlag_.store(false, std::memory_order_release);
  while (awake_.load(std::memory_order_acquire)) {
    cpuRelax();
  }
}

// Needs begin() first, since a sleeping thread answers nothing. Numbers keep late replies apart:
// if 7 times out, the next call waits for 8 and ignores a late 7.
bool CacheLineFloor::roundTrip(std::chrono::milliseconds timeout) {
  constexpr unsigned kPollsPerClockRead = 1024;
  const std::uint64_t target = request_.load(std::memory_order_relaxed) + 1;
  request_.store(target, std::memory_order_release);
  return spinUntil<kPollsPerClockRead>(std::chrono::steady_clock::now() + timeout, [&] {
    return reply_.load(std::memory_order_acquire) == target;
  });
}

void CacheLineFloor::run(int cpu) {
  pinCurrentThread(cpu);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || polling_; });
      if (stopping_) {
        return;
      }
    }
    awake_.store(true, std::memory_order_release);
    // Resumes from the last number answered, so a new polling phase does not answer it twice.
    // Relaxed is enough because this thread alone stores reply_.
    std::uint64_t seen = reply_.load(std::memory_order_relaxed);
    while (pollingFlag_.load(std::memory_order_acquire)) {
      const std::uint64_t request = request_.load(std::memory_order_acquire);
      if (request != seen) {
        seen = request;
        reply_.store(request, std::memory_order_release);
      } else {
        cpuRelax();
      }
    }
    awake_.store(false, std::memory_order_release);
  }
}

}  // namespace jeq::bench
