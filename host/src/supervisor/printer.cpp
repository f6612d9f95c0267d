#include "supervisor/printer.h"

#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace jeq::host {
namespace {

// Erases the line the cursor is on.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Writes all of `text` on `fd`; answers 0 or the error.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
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
  writeAll(STDERR_FILENO, text);
}

void Printer::progress(std::string_view line) {
  if (!showProgress_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string text(kEraseLine);
  text.append(line);
  writeAll(STDERR_FILENO, text);
  progressShown_ = true;
}

void Printer::endProgress() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (progressShown_) {
    writeAll(STDERR_FILENO, "\n");
    progressShown_ = false;
  }
}

MaybeError Printer::outputFailure() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (outError_ == 0) {
    return {};
  }
  return Error(errnoText(outError_));
}

void Printer::writeOutLocked(std::string_view line) {
  if (outError_ != 0) {
    return;
  }
  eraseProgressLocked();
  std::string text = withoutControls(line);
  text += '\n';
  outError_ = writeAll(STDOUT_FILENO, text);
}

void Printer::eraseProgressLocked() {
  if (progressShown_) {
    writeAll(STDERR_FILENO, kEraseLine);
    progressShown_ = false;
  }
}

}  // namespace jeq::host
