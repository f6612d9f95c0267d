// OutputFile: a file the run writes (the timeline, the summary).
//
// A regular file, or one that does not exist yet, is written to a
// temporary file beside it ("<name>.partial.XXXXXX") and renamed into
// place by commit(), so that a reader never sees a half file or a mix of
// two runs; a run that ends without commit() removes the temporary file.
// Anything else (a device, a pipe) is written in place. Writes go straight
// to the descriptor (nothing stays in a buffer that a forked worker could
// write again); the first failure is kept and answered by commit().
//
// Thread safety: none; owned by the supervisor's thread.
#ifndef JEQ_HOST_SUPERVISOR_OUTPUT_FILE_H
#define JEQ_HOST_SUPERVISOR_OUTPUT_FILE_H

#include <string>
#include <string_view>

#include "common/error.h"

namespace jeq::host {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless committed.
  ~OutputFile();

  // Opens the file for `path`; answers nothing, or the system's reason.
  [[nodiscard]] MaybeError open(const std::string& path);
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

  void write(std::string_view text);

  // Closes the file and renames it into place; answers nothing, or the
  // system's reason for the first failure (the temporary file is then
  // removed).
  [[nodiscard]] MaybeError commit();

 private:
  void removeTemporary();

  int fd_ = -1;
  std::string path_;
  // Empty when written in place.
  std::string temporary_;
  int error_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_OUTPUT_FILE_H
