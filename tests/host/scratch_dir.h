// ScratchDir: a folder of a test's own (mkdtemp under GoogleTest's temp
// folder), removed with everything in it when the ScratchDir goes.
#ifndef JEQ_TESTS_HOST_SCRATCH_DIR_H
#define JEQ_TESTS_HOST_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace jeq::host::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "jeq-host-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a scratch folder from " << pattern;
      return;
    }
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::string& path() const { return path_; }

  // The path of `name` in the folder.
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` in the folder; answers its path.
  std::string write(const std::string& name,  // NOLINT(modernize-use-nodiscard)
                    const std::string& text) const {
    std::string path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace jeq::host::testing

#endif  // JEQ_TESTS_HOST_SCRATCH_DIR_H
