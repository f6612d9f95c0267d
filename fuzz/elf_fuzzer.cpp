// Fuzzer of the ELF check: each input is the whole content of a would-be
// module library, written to a file of the fuzzer's own (made with mkstemp
// in a folder made with mkdtemp, both removed when the fuzzer exits) and
// checked by path, as the worker checks --module.
//
// What must hold for every input: nothing throws or crashes; a problem is
// one non-empty line, and never that the file cannot be read (it is a
// regular file the fuzzer reads); and a file the check accepts has, by this
// fuzzer's own arithmetic (128 bits, so nothing wraps), its program headers
// and every segment inside the file.
//
// Everything runs on libFuzzer's thread.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "require.h"
#include "worker/elf_check.h"

namespace {

using jeq::fuzz::require;

using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

// The file every input is written to, and its folder.
struct Scratch {
  std::string folder;
  std::string path;
  int fd = -1;

  Scratch() {
    folder = (std::filesystem::temp_directory_path() / "jeq-elf-fuzz.XXXXXX").string();
    require(::mkdtemp(folder.data()) != nullptr, "cannot make the fuzzer's folder");
    path = folder + "/libmodule.XXXXXX";
    fd = ::mkstemp(path.data());
    require(fd >= 0, "cannot make the fuzzer's file");
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }

  // Writes over the old bytes, then cuts the file to the new length: a
  // truncation to nothing first would make the file system write the old
  // blocks out on every input.
  void write(const std::uint8_t* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      require(n > 0, "cannot write the fuzzer's file");
      done += static_cast<std::size_t>(n);
    }
    require(::ftruncate(fd, static_cast<off_t>(size)) == 0, "cannot cut the fuzzer's file");
  }
};

Scratch& scratch() {
  static Scratch file;
  return file;
}

template <typename T>
T at(const std::uint8_t* data, unsigned __int128 offset) {
  T value;
  std::memcpy(&value, data + static_cast<std::size_t>(offset), sizeof value);
  return value;
}

// Whether the accepted file's table and segments lie inside its `size` bytes.
bool insideTheFile(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(Ehdr)) {
    return false;
  }
  const auto header = at<Ehdr>(data, 0);
  const unsigned __int128 tableEnd = static_cast<unsigned __int128>(header.e_phoff) +
                                     static_cast<unsigned __int128>(header.e_phnum) * sizeof(Phdr);
  if (tableEnd > size) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Phdr>(data, header.e_phoff + i * sizeof(Phdr));
    if (static_cast<unsigned __int128>(segment.p_offset) + segment.p_filesz > size) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& file = scratch();
  file.write(data, size);
  const jeq::host::MaybeError problem = jeq::host::elfProblem(file.path);
  if (problem) {
    const std::string& message = problem->message();
    require(!message.empty() && message.find_first_of("\r\n") == std::string::npos,
            "a problem that is not one line");
    require(message.rfind("cannot be read", 0) != 0, "the fuzzer's own file could not be read");
  } else {
    require(insideTheFile(data, size), "a table or a segment outside the file was accepted");
  }
  return 0;
}
