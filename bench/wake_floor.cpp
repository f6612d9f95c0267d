// WakeFloor. See wake_floor.h.
#include "wake_floor.h"

namespace jeq::bench {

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
    wake_.wait(lock, [&] { return stopping_ || requested_ != seen; });
    if (stopping_) {
      return;
    }
    seen = requested_;
    replies_.count.store(seen, std::memory_order_release);
  }
}

}  // namespace jeq::bench
