#include "worker/worker.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/exit_code.h"
#include "worker/cycle.h"
#include "worker/cycle_stage.h"
#include "worker/interrupt.h"
#include "worker/memory_limit.h"

namespace jeq::host {
namespace {

// Reads the supervisor's frames until the socket ends; an interrupt
// requests the interruption.
void takeInterrupts(int socket, Interruption& interruption) {
  FrameDecoder decoder;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    decoder.append(buffer, static_cast<std::size_t>(n));
    while (const std::optional<Frame> frame = decoder.next()) {
      int signal = 0;
      const std::string& text = frame->text;
      std::from_chars(text.data(), text.data() + text.size(), signal);
      if (frame->kind == EventKind::interrupt && signal > 0) {
        interruption.request(signal);
      }
    }
  }
}

// Closes every descriptor from `first` up to and including `last` by walking
// /proc/self/fd: for kernels without close_range.
void closeListedRange(unsigned first, unsigned last) {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one thread
      const long fd = std::strtol(entry->d_name, nullptr, 10);
      if (entry->d_name[0] != '.' && fd != own && fd >= static_cast<long>(first) &&
          fd <= static_cast<long>(last)) {
        open.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
  }
  for (const int fd : open) {
    ::close(fd);
  }
}

void closeRange(unsigned first, unsigned last) {
  if (first > last) {
    return;
  }
  if (::close_range(first, last, 0) != 0 && errno == ENOSYS) {
    closeListedRange(first, last);
  }
}

// Closes every descriptor the supervisor had open at the fork but the
// standard streams and `socket`: close-on-exec does not close across a fork,
// and the module may write to whatever the worker holds.
void keepOnlyTheSocket(int socket) {
  const auto kept = static_cast<unsigned>(socket);
  closeRange(3, kept - 1);
  closeRange(kept + 1, UINT_MAX);
}

}  // namespace

void runWorker(int socket, int number, const Options& options, const std::string& modulePath,
               const Scenario& scenario, Timeline& timeline) {
  keepOnlyTheSocket(socket);
  limitMemory(options);
  static SocketEventSink sink(socket);
  static Interruption interruption;
  std::thread(takeInterrupts, socket, std::ref(interruption)).detach();
  const CycleStage stage(options, sink, timeline);
  runCycle(number, options, modulePath, scenario, sink, timeline, interruption);
  std::_Exit(code(ExitCode::ok));
}

}  // namespace jeq::host
