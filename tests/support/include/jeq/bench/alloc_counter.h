// Allocation counting for benchmarks and allocation tests built without
// sanitizers: the counting policy of the allocation hook.
//
// Linking jeq_allocation_hook (allocation_hook.cpp), which jeq_bench_road
// brings, into an executable replaces the global operator new and delete of
// the whole process. Counting is off until startCounting();
// while it is on, every allocation of every thread is counted, and each one
// is also logged with its size and the AllocationSite that its thread is in.
// The log holds the first kLogCapacity records; later ones are counted only.
//
// Counters and the log are written with relaxed atomics: read them only after
// stopCounting(), from a thread that has synchronised with every thread whose
// allocations it wants to see (joined it, or observed a release store that
// the thread made after its last allocation).
#ifndef JEQ_BENCH_ALLOC_COUNTER_H
#define JEQ_BENCH_ALLOC_COUNTER_H

#include <cstddef>
#include <vector>

namespace jeq::bench {

// The part of the road a thread is in when it allocates; set by SiteScope.
enum class AllocationSite : unsigned char {
  kOther,          // no scope: threads of the platform and the harness
  kPerformAction,  // inside ITransitionActionClient::performAction
  kActionServer,   // inside the harness's IActionServer::start or stop
  kReport,         // inside IServerDoneNotification::serverDone
  kEnqueue,        // inside IActiveObject::enqueue
};

struct AllocationRecord {
  AllocationSite site = AllocationSite::kOther;
  std::size_t size = 0;
};

// The log keeps this many records per counting period.
inline constexpr std::size_t kLogCapacity = 1 << 16;

// Clears the counters and the log and turns counting on.
void startCounting();

// Turns counting off; the counters keep their values.
void stopCounting();

// Whether counting is on.
bool counting();

// Allocations and bytes counted since the last startCounting().
std::size_t countedAllocations();
std::size_t countedBytes();

// The logged records, oldest first. Allocates: call it with counting off.
std::vector<AllocationRecord> allocationLog();

// Marks the calling thread as being in `site` until the scope ends; scopes
// nest, and the innermost one wins.
class SiteScope {
 public:
  explicit SiteScope(AllocationSite site);
  ~SiteScope();
  SiteScope(const SiteScope&) = delete;
  SiteScope& operator=(const SiteScope&) = delete;

 private:
  AllocationSite previous_;
};

}  // namespace jeq::bench

#endif  // JEQ_BENCH_ALLOC_COUNTER_H
