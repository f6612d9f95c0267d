// OutputFile: a file the run writes (the timeline, the summary).
//
// A regular file, or one that does not exist yet, is written to a
// temporary file beside it ("<name>.partial.<pid>.XXXXXX") and renamed into
// place by commit(), so that a reader never sees a half file or a mix of
// two runs; a run that ends without commit() removes the temporary file,
// and one killed before it leaves it to the next open() of the same name,
// which removes the temporary files whose writer is gone. The file put in
// place of an existing one (or of a link to one: the link is replaced, its
// target left untouched) gets its owner, where this process may give it,
// and its permission bits; a new file gets 0666 less the umask, as any
// file a program creates. open() reads the umask by setting it: call it
// while no other thread of the process creates files.
//
// A FIFO or a character device (a terminal, /dev/null) is written in place;
// it is opened without blocking, so a FIFO with no reader is refused at once
// (noReader()), and a write that would block waits for the reader or for
// the `wake` descriptor (the signal inbox) to be readable, which ends the
// file's writing with a failure. Anything else (a block device) is refused.
// Writes go straight to the descriptor (nothing stays in a buffer that a
// forked worker could write again); the first failure is kept and answered
// by commit().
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

  // Opens the file for `path`; answers nothing, or the reason. `wake`: a
  // descriptor whose readiness ends a write that waits, or -1.
  [[nodiscard]] MaybeError open(const std::string& path, int wake = -1);
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  // Whether open() failed because the path is a FIFO with no reader.
  [[nodiscard]] bool noReader() const { return noReader_; }

  void write(std::string_view text);

  // Closes the file and renames it into place; answers nothing, or the
  // system's reason for the first failure (the temporary file is then
  // removed).
  [[nodiscard]] MaybeError commit();

 private:
  // Opens a FIFO (`fifo`) or a device without blocking.
  [[nodiscard]] MaybeError openInPlace(bool fifo);
  void waitUntilWritable();
  void removeTemporary();

  int fd_ = -1;
  int wake_ = -1;
  bool noReader_ = false;
  std::string path_;
  // Empty when written in place.
  std::string temporary_;
  int error_ = 0;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_OUTPUT_FILE_H
