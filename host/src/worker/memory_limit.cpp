#include "worker/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace jeq::host {

bool memoryLimited(const Options& options) {
  return kMemoryLimitApplies && !options.inProcess && options.memoryLimitMiB > 0;
}

bool limitMemory(const Options& options) {
  if (!memoryLimited(options)) {
    return false;
  }
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) != 0) {
    return false;
  }
  const rlim_t wanted = static_cast<rlim_t>(options.memoryLimitMiB) << 20U;
  const rlim_t bound = now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max);
  const rlimit limit{bound, bound};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace jeq::host
