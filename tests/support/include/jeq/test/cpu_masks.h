// Real affinity masks, for the tests that place threads on CPUs: the CPUs
// of the calling thread's mask, a pin of it to one, a scope that gives its
// mask back, and the CPU time a thread's clock counted.
//
// Threads: each function acts on the calling thread only, but cpuTimeOf,
// which reads the clock of any thread that is still running.
#ifndef JEQ_TEST_CPU_MASKS_H
#define JEQ_TEST_CPU_MASKS_H

#include <chrono>
#include <ctime>
#include <vector>

#include <sched.h>

namespace jeq::test {

// The CPUs of the calling thread's mask, in increasing order; none when the
// mask cannot be read.
inline std::vector<int> cpusOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

// Confines the calling thread to `cpu`; answers whether the kernel took it.
inline bool pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Gives the calling thread back the mask it had when the scope began, at
// the scope's end; made and ended on the same thread.
class MaskScope {
 public:
  MaskScope() : savedOk_(sched_getaffinity(0, sizeof saved_, &saved_) == 0) {}
  ~MaskScope() {
    if (savedOk_) {
      sched_setaffinity(0, sizeof saved_, &saved_);
    }
  }
  MaskScope(const MaskScope&) = delete;
  MaskScope& operator=(const MaskScope&) = delete;

 private:
  cpu_set_t saved_{};
  const bool savedOk_;
};

// What `clock` (a thread's, from pthread_getcpuclockid) has counted.
inline std::chrono::nanoseconds cpuTimeOf(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace jeq::test

#endif  // JEQ_TEST_CPU_MASKS_H
