#include "supervisor/printer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/text.h"

namespace jeq::host {
namespace {

// Erases the line the cursor is on.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Writes all of `text` on `fd`; answers 0 or the error. With a `wake`
// descriptor, a write that would block (a reader that stops reading) waits
// for `fd` or for `wake`, whose readiness answers EINTR; the text then goes
// in pieces that a writable pipe takes whole.
int writeAll(int fd, std::string_view text, int wake) {
  while (!text.empty()) {
    std::size_t size = text.size();
    if (wake >= 0) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, 0) == 0) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          return errno;
        }
        if (fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0) {
          return EINTR;
        }
        continue;
      }
      size = std::min<std::size_t>(size, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, text.data(), size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void Printer::out(std::string_view line) {
  if (quiet_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  writeOutLocked(line);
}

void Printer::summary(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeOutLocked(line);
}

void Printer::error(std::string_view message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  eraseProgressLocked();
  std::string text = "jeq-host: ";
  text.append(withoutControls(message));
  text += '\n';
  writeErrorLocked(text);
}

void Printer::progress(std::string_view line) {
  if (!showProgress_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string text(kEraseLine);
  text.append(line);
  writeErrorLocked(text);
  progressShown_ = true;
}

void Printer::endProgress() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (progressShown_) {
    writeErrorLocked("\n");
    progressShown_ = false;
  }
}

MaybeError Printer::outputFailure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (outError_ == 0) {
    return {};
  }
  return Error(outError_ == EINTR ? "its reader stopped reading, and a signal came"
                                  : errnoText(outError_));
}

void Printer::writeOutLocked(std::string_view line) {
  if (outError_ != 0) {
    return;
  }
  eraseProgressLocked();
  std::string text = withoutControls(line);
  text += '\n';
  outError_ = writeAll(STDOUT_FILENO, text, wake_);
}

void Printer::writeErrorLocked(std::string_view text) {
  if (errError_ == 0) {
    errError_ = writeAll(STDERR_FILENO, text, wake_);
  }
}

void Printer::eraseProgressLocked() {
  if (progressShown_) {
    writeErrorLocked(kEraseLine);
    progressShown_ = false;
  }
}

}  // namespace jeq::host
