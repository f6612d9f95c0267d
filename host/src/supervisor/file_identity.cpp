#include "supervisor/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace jeq::host {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (path == "-") {
    if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::nullopt;
    }
    return FileIdentity{true, status.st_dev, status.st_ino, {}};
  }
  if (::stat(path.c_str(), &status) == 0) {
    return FileIdentity{true, status.st_dev, status.st_ino, {}};
  }
  const std::filesystem::path named(path);
  const std::filesystem::path folder = named.has_parent_path() ? named.parent_path() : ".";
  std::error_code failed;
  std::filesystem::path resolved = std::filesystem::canonical(folder, failed);
  if (failed) {
    // A folder that cannot be resolved holds no file the run can write or
    // read; its spelling, made absolute, still tells two such paths apart.
    resolved = std::filesystem::absolute(folder, failed).lexically_normal();
  }
  return FileIdentity{false, 0, 0, (resolved / named.filename()).string()};
}

bool sameFile(const std::string& a, const std::string& b) {
  const std::optional<FileIdentity> first = identityOf(a);
  const std::optional<FileIdentity> second = identityOf(b);
  return first && second && *first == *second;
}

}  // namespace jeq::host
