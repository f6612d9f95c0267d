#include "supervisor/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/text.h"

namespace jeq::host {
namespace {

// Whether process `pid` is gone for good (a pid in use, or one this
// process may not signal, counts as not gone).
bool processGone(long pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `path` whose writers are gone:
// "<name>.partial.<pid>.XXXXXX", regular files only, of other processes.
void removeStaleTemporaries(const std::string& path) {
  const std::filesystem::path named(path);
  const std::string prefix = named.filename().string() + ".partial.";
  const std::filesystem::path folder =
      named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  std::error_code failed;
  for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) {
      continue;
    }
    const std::string rest = name.substr(prefix.size());
    char* after = nullptr;
    const long pid = std::strtol(rest.c_str(), &after, 10);
    const bool ours = after != rest.c_str() && *after == '.' && std::string(after + 1).size() == 6;
    struct stat status {};
    if (ours && pid != ::getpid() && processGone(pid) &&
        ::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  removeTemporary();
}

MaybeError OutputFile::open(const std::string& path, int wake) {
  path_ = path;
  wake_ = wake;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    return Error(errnoText(EISDIR));
  }
  if (exists && !S_ISREG(status.st_mode)) {
    return openInPlace(S_ISFIFO(status.st_mode));
  }
  removeStaleTemporaries(path);
  std::string pattern = path + ".partial." + std::to_string(::getpid()) + ".XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    return Error(errnoText(errno));
  }
  temporary_ = std::move(pattern);
  if (exists) {
    // The owner first: a change of owner clears the mode's set-id bits,
    // which a report never carries anyway.
    if (::fchown(fd_, status.st_uid, status.st_gid) != 0) {
      [[maybe_unused]] const int group = ::fchown(fd_, static_cast<uid_t>(-1), status.st_gid);
    }
    ::fchmod(fd_, status.st_mode & 0777);
  } else {
    // As open(O_CREAT, 0666) would make it: mkostemp's 0600 is for the
    // name's secrecy, not the file's. Called before any thread of the run
    // starts, so that no other file is created under the cleared mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  return {};
}

MaybeError OutputFile::openInPlace(bool fifo) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    const int error = errno;
    noReader_ = fifo && error == ENXIO;
    return Error(noReader_ ? "is a FIFO with no reader" : errnoText(error));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    ::close(std::exchange(fd_, -1));
    return Error("neither a regular file, a FIFO nor a character device");
  }
  return {};
}

void OutputFile::write(std::string_view text) {
  while (fd_ >= 0 && error_ == 0 && !text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitUntilWritable();
      continue;
    }
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputFile::waitUntilWritable() {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
  const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
  if (ready < 0 && errno != EINTR) {
    error_ = errno;
  } else if ((fds[1].revents & POLLIN) != 0) {
    error_ = EINTR;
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
    return Error(error_ == EINTR ? "its reader did not read, and a signal came"
                                 : errnoText(error_));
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
