// The bound --memory-limit sets on a cycle's worker: its address space
// (RLIMIT_AS), soft and hard alike so that the module cannot lift it, set
// before the module is loaded. Past it an allocation fails; the cycle then
// ends at the first failed operator new (cycle.cpp), naming the place.
//
// Not in the host's own process (--in-process: debuggers and valgrind need
// their room), nor in a sanitizer build (kMemoryLimitApplies). Under
// qemu-user the call succeeds but bounds nothing: the emulator does not pass
// address-space limits on.
#ifndef JEQ_HOST_WORKER_MEMORY_LIMIT_H
#define JEQ_HOST_WORKER_MEMORY_LIMIT_H

#include "common/options.h"

namespace jeq::host {

// Whether `options` bound a worker's memory in this build (on a 32-bit
// target, a bound of 4 GiB or more is none).
bool memoryLimited(const Options& options);

// Bounds the calling process as `options` say, if memoryLimited(options);
// answers whether a bound is in force. For a worker, before the load.
bool limitMemory(const Options& options);

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_MEMORY_LIMIT_H
