// Allocation-failure injection for one thread of a test binary: the failing
// policy of the allocation hook.
//
// Linking jeq_allocation_hook (allocation_hook.cpp) into an executable
// replaces the global operator new and delete of the whole process (every
// form). While a thread holds an AllocationFaultScope, each allocation made
// on that thread is counted, and the armed one fails as if memory had run
// out: std::bad_alloc, or nullptr from the nothrow forms, at once (the
// new-handler is left for memory that really ran out). Allocations of other
// threads and allocations outside a scope are never counted or failed.
//
// Threads: the plan and the counts are thread_local; a scope affects only
// its thread, and nothing here synchronises between threads.
#ifndef JEQ_RELIABILITY_ALLOCATION_FAULTS_H
#define JEQ_RELIABILITY_ALLOCATION_FAULTS_H

namespace jeq::reliability {

// Per-thread plan: which counted allocation fails, and what happened so far.
class AllocationFaults {
 public:
  // From now on the `n`-th counted allocation of this thread fails (n >= 1);
  // 0 fails none. Resets the count and the injected flag.
  static void failAt(long n);
  // Counted allocations since the last failAt.
  static long counted();
  // Whether the armed allocation has failed.
  static bool injected();
};

// Counts (and fails) allocations of this thread while it lives. Scopes do
// not nest.
class AllocationFaultScope {
 public:
  AllocationFaultScope();
  ~AllocationFaultScope();
  AllocationFaultScope(const AllocationFaultScope&) = delete;
  AllocationFaultScope& operator=(const AllocationFaultScope&) = delete;
};

}  // namespace jeq::reliability

#endif  // JEQ_RELIABILITY_ALLOCATION_FAULTS_H
