#include "worker/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace jeq::host {
namespace {

std::uint64_t limitBytes(const Options& options) {
  return static_cast<std::uint64_t>(options.memoryLimitMiB) << 20U;
}

}  // namespace

bool memoryLimited(const Options& options) {
  // On a 32-bit target a bound of 4 GiB or more is none: rlim_t cannot hold
  // it, and the address space is no larger.
  return kMemoryLimitApplies && !options.inProcess && options.memoryLimitMiB > 0 &&
         limitBytes(options) < std::numeric_limits<rlim_t>::max();
}

bool limitMemory(const Options& options) {
  rlimit now{};
  if (!memoryLimited(options) || ::getrlimit(RLIMIT_AS, &now) != 0) {
    return false;
  }
  const auto wanted = static_cast<rlim_t>(limitBytes(options));
  const rlim_t bound = now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max);
  const rlimit limit{bound, bound};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace jeq::host
