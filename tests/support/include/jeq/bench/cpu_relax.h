// cpuRelax(): the body of a spin-wait loop, shared by the benchmarks' spinning
// hand-offs and floors.
#ifndef JEQ_BENCH_CPU_RELAX_H
#define JEQ_BENCH_CPU_RELAX_H

#include <thread>

namespace jeq::bench {

// Tells the core that this is a spin-wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace jeq::bench

#endif  // JEQ_BENCH_CPU_RELAX_H
