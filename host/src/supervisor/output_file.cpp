#include "supervisor/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace jeq::host {

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  removeTemporary();
}

MaybeError OutputFile::open(const std::string& path) {
  path_ = path;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    return Error(errnoText(EISDIR));
  }
  if (exists && !S_ISREG(status.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      return Error(errnoText(errno));
    }
    return {};
  }
  std::string pattern = path + ".partial.XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    return Error(errnoText(errno));
  }
  temporary_ = std::move(pattern);
  ::fchmod(fd_, exists ? status.st_mode & 07777 : 0644);
  return {};
}

void OutputFile::write(std::string_view text) {
  while (fd_ >= 0 && error_ == 0 && !text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

MaybeError OutputFile::commit() {
  if (fd_ < 0) {
    return {};
  }
  if (::close(std::exchange(fd_, -1)) != 0 && error_ == 0) {
    error_ = errno;
  }
  if (error_ == 0 && !temporary_.empty() && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
  }
  if (error_ != 0) {
    removeTemporary();
    return Error(errnoText(error_));
  }
  temporary_.clear();
  return {};
}

void OutputFile::removeTemporary() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace jeq::host
