// SanitizerWatch: in an AddressSanitizer or ThreadSanitizer build, a report
// of the sanitizer's during a cycle becomes a failure of that cycle, named
// by the sanitizer's own summary line (e.g. "ThreadSanitizer: data race
// configure_action.cpp:40 in ..."), so that the explorer's line names it.
//
// The sanitizer calls the summary hook on the thread that found the fault;
// the hook only copies the line (no allocation, no lock) and prints it as
// the sanitizer would. When the sanitizer then ends the process
// (halt_on_error), its death callback hands the line to `failed` before
// the process goes; otherwise takeReport() hands it over, at the cycle's
// end. In other builds it does nothing.
//
// Lifetime: at most one at a time, on the lifecycle thread, for one cycle;
// `failed` is called at most once, on the thread of the report (at the
// process's death) or on the lifecycle thread.
#ifndef JEQ_HOST_WORKER_SANITIZER_REPORT_H
#define JEQ_HOST_WORKER_SANITIZER_REPORT_H

#include <functional>
#include <string>

namespace jeq::host {

class SanitizerWatch {
 public:
  explicit SanitizerWatch(std::function<void(const std::string& summary)> failed);
  SanitizerWatch(const SanitizerWatch&) = delete;
  SanitizerWatch& operator=(const SanitizerWatch&) = delete;
  ~SanitizerWatch();

  // Hands the report's line to `failed` if a report came and was not
  // handed over yet.
  void takeReport();

  // Whether this build has a sanitizer whose reports are watched.
  static bool watches();
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_SANITIZER_REPORT_H
