// Printer: the run's lines on the standard output and error, written by
// the supervisor.
//
// Every line has its control characters escaped (see withoutControls()),
// whatever the output is: a line relayed from the module can neither drive a
// terminal nor forge a line of the host's (a summary) in a log or a pipe.
// Quiet, only errors and the summary are shown. With a progress line (on a
// terminal), every other output first erases it. A write to the standard
// output that fails (a closed pipe, a full disk) ends printing there, not
// the run; outputFailure() names it so that the run's status can say so.
// Writes go straight to the descriptors, unbuffered, so that nothing is
// left in a buffer that a forked worker could write again. Given a `wake`
// descriptor (the supervisor's signal inbox), a write that would block on a
// reader that stops reading waits only until `wake` is readable: printing
// on that stream then ends, as after a failed write, and the run goes on to
// take the signal.
//
// Thread safety: every member may be called from any thread; the
// descriptors' use and all state are guarded by one internal mutex.
#ifndef JEQ_HOST_SUPERVISOR_PRINTER_H
#define JEQ_HOST_SUPERVISOR_PRINTER_H

#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace jeq::host {

class Printer {
 public:
  Printer(bool quiet, bool showProgress, int wake = -1)
      : quiet_(quiet), showProgress_(showProgress), wake_(wake) {}

  // `line` on the output, unless quiet.
  void out(std::string_view line);
  // `line` on the output even when quiet.
  void summary(std::string_view line);
  // "jeq-host: <message>" on the error stream.
  void error(std::string_view message);
  // Shows `line` as the progress line, in place of the previous one, when
  // progress is shown; endProgress() ends it with a newline.
  void progress(std::string_view line);
  void endProgress();

  // The system's reason for the first failed write to the standard output,
  // if one failed.
  [[nodiscard]] MaybeError outputFailure() const;

 private:
  void writeOutLocked(std::string_view line);
  void eraseProgressLocked();
  // Writes `text` on the error stream, unless a write there failed.
  void writeErrorLocked(std::string_view text);

  const bool quiet_;
  const bool showProgress_;
  const int wake_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool progressShown_ = false;
  int outError_ = 0;
  int errError_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_PRINTER_H
