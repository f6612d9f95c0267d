/*
 * Runs one cycle in a forked child and ends the process with it. A detached thread turns interrupt
 * frames from the socket into requests on the Interruption that the cycle is given, while events
 * and trace lines leave through one sink on that same socket.
 */
#include "worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "cycle.h"
#include "exit_code.h"
#include "interrupt.h"
#include "qel/platform/idle_policy.h"
#include "qel/platform/trace.h"
#include "thread_role.h"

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
    // One read may end inside a frame or hold several, so the decoder keeps the bytes across
    // reads.
    decoder.append(buffer, static_cast<std::size_t>(n));
    while (const std::optional<Frame> frame = decoder.next()) {
      // Stays 0 when the text does not start with a number, and the check below then drops the
      // frame.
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

void forwardTrace(EventSink& sink, Timeline& timeline, int level) {
  qel::platform::setTraceLevel(level);
  // Captured by reference: both must outlive the installed sink.
  qel::platform::setTraceSink([&sink, &timeline](const qel::platform::TraceRecord& record) {
    const ThreadRole role = currentThreadRole();
    if (timeline.enabled()) {
      timeline.instant(role, "trace", Timeline::Clock::now(),
                       {{"message", record.message}, {"function", record.function}});
    }
    sink.send(EventKind::out, std::string("trace [") + roleName(role) + "] " +
                                  qel::platform::formatTraceRecord(record));
  });
}

void stopForwardingTrace() {
  qel::platform::setTraceSink({});
  qel::platform::setTraceLevel(0);
}

void runWorker(int socket, int number, const Options& options, const std::string& modulePath,
               const Scenario& scenario, Timeline& timeline, bool recordTimeline) {
  // Static because the detached thread and the trace sink still refer to these when the cycle
  // returns.
  static SocketEventSink sink(socket);
  static Interruption interruption;
  std::thread(takeInterrupts, socket, std::ref(interruption)).detach();
  if (recordTimeline) {
    timeline.attach(&sink);
  }
  forwardTrace(sink, timeline, options.traceLevel);
  // Must precede the cycle, as the settings reach only active objects created afterwards.
  qel::platform::setIdlePolicySettings(options.idlePolicy);
  runCycle(number, options, modulePath, scenario, sink, timeline, interruption);
  // Skips static destructors, which could otherwise destroy the interruption under the control
  // thread.
  std::_Exit(code(ExitCode::ok));
}

}  // namespace jeq::host
