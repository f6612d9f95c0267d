// FileIdentity: which file a path names, whatever its spelling ("./t.json",
// an absolute path, "../d/t.json", a symbolic link, a hard link), so that
// the run can refuse two of its files that are one.
//
// A file that exists is its device and inode (through symbolic links; hard
// links are one file). One that does not yet is the canonical path of its
// folder plus its name: the entry an output would be renamed into. "-" is
// the standard input, which is a file only when it is a regular one.
//
// A value type. identityOf() calls stat and realpath; any thread.
#ifndef JEQ_HOST_SUPERVISOR_FILE_IDENTITY_H
#define JEQ_HOST_SUPERVISOR_FILE_IDENTITY_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace jeq::host {

struct FileIdentity {
  // Whether the file exists: then device and inode say which it is.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  // For a file that does not exist: its canonical folder plus its name.
  std::string entry;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.exists == b.exists &&
           (a.exists ? a.device == b.device && a.inode == b.inode : a.entry == b.entry);
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
};

// The file `path` names; nothing for "-" when the standard input is not a
// regular file (a pipe, a terminal: no file of the run can be it).
std::optional<FileIdentity> identityOf(const std::string& path);

// Whether `a` and `b` name one file, existing or not.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_FILE_IDENTITY_H
