#include "worker/worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "common/exit_code.h"
#include "worker/cycle.h"
#include "worker/cycle_stage.h"
#include "worker/interrupt.h"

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

}  // namespace

void runWorker(int socket, int number, const Options& options, const std::string& modulePath,
               const Scenario& scenario, Timeline& timeline) {
  static SocketEventSink sink(socket);
  static Interruption interruption;
  std::thread(takeInterrupts, socket, std::ref(interruption)).detach();
  const CycleStage stage(options, sink, timeline);
  runCycle(number, options, modulePath, scenario, sink, timeline, interruption);
  std::_Exit(code(ExitCode::ok));
}

}  // namespace jeq::host
