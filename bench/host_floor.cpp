// jeq_host_floor: the floor under a jeq-host cycle, the least a host that
// loads the module fresh each cycle can do.
//
//   jeq_host_floor fork|nofork MODULE COUNT
//
// Each of COUNT rounds opens MODULE with dlopen (RTLD_NOW | RTLD_LOCAL, as
// the host does), resolves GetKul2Module, closes it again and ends: with
// `fork`, in a child that the loop forks, waits for and that ends with
// _exit; with `nofork`, in this process. Prints the microseconds per round.
// The program links the platform's libraries as jeq-host does, so that only
// the module itself is mapped and unmapped each round.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/iface/kul2/Kul2Entry.h"
#include "qel/platform/active_objects.h"

namespace {

// One round's work: answers whether the module opened and exported its entry.
bool openResolveClose(const char* module) {
  void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return false;
  }
  const bool found = dlsym(handle, qel::iface::kul2::kGetKul2ModuleSymbol) != nullptr;
  return dlclose(handle) == 0 && found;
}

bool forkedRound(const char* module) {
  const pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    _exit(openResolveClose(module) ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "fork" && std::string(argv[1]) != "nofork")) {
    std::fprintf(stderr, "usage: jeq_host_floor fork|nofork MODULE COUNT\n");
    return 2;
  }
  const bool forked = std::string(argv[1]) == "fork";
  const char* const module = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  // Keeps the platform's libraries linked and loaded, as in jeq-host.
  if (qel::platform::liveActiveObjects() != 0 || count <= 0) {
    std::fprintf(stderr, "jeq_host_floor: COUNT must be a positive number\n");
    return 2;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (!(forked ? forkedRound(module) : openResolveClose(module))) {
      std::fprintf(stderr, "jeq_host_floor: cannot open %s or resolve %s in it: %s\n", module,
                   qel::iface::kul2::kGetKul2ModuleSymbol,
                   // NOLINTNEXTLINE(concurrency-mt-unsafe): the program's one thread
                   forked ? "see the child" : dlerror());
      return 1;
    }
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - begin;
  std::printf("%.1f\n", spent.count() / static_cast<double>(count));
  return 0;
}
