#include "worker/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace jeq::host {
namespace {

// What this program was compiled for; a library must match it.
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#elif defined(__riscv)
constexpr unsigned kOwnMachine = EM_RISCV;
#else
constexpr unsigned kOwnMachine = EM_NONE;  // unknown: the machine is not checked
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

const char* className(unsigned char elfClass) {
  return elfClass == ELFCLASS64 ? "64-bit" : elfClass == ELFCLASS32 ? "32-bit" : "unknown-class";
}

// Where a part of the file ends, as messages say it: "at byte 4096", or
// "past byte 18446744073709551615" when its offset and size overflow.
std::string endText(bool wraps, std::uint64_t end) {
  return wraps ? "past byte " + std::to_string(UINT64_MAX) : "at byte " + std::to_string(end);
}

// Reads `size` bytes at `offset`; answers whether all came.
bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The headers of a file of class `Ehdr`/`Phdr` and `fileSize` bytes, in
// this program's byte order (checked before). Reads only the ELF header and
// the program headers.
template <typename Ehdr, typename Phdr>
MaybeError headerProblem(int fd, std::uint64_t fileSize) {
  Ehdr header;
  if (fileSize < sizeof(Ehdr) || !readAt(fd, &header, sizeof header, 0)) {
    return Error("is truncated: its ELF header needs " + std::to_string(sizeof(Ehdr)) +
                 " bytes, the file has " + std::to_string(fileSize));
  }
  switch (header.e_type) {
    case ET_DYN:
      break;
    case ET_REL:
      return Error("is an object file, not a shared library; link it with -shared");
    case ET_EXEC:
      return Error("is a program, not a shared library; build the module with -shared");
    case ET_CORE:
      return Error("is a core dump, not a shared library");
    default:
      return Error("is not a shared library (ELF type " + std::to_string(header.e_type) + ")");
  }
  // Offsets and sizes are the file's own 64-bit numbers: their sums are
  // checked, so that one past 2^64 never wraps into the file.
  std::uint64_t tableEnd = 0;
  const bool tableWraps = __builtin_add_overflow(
      std::uint64_t{header.e_phoff}, std::uint64_t{header.e_phnum} * sizeof(Phdr), &tableEnd);
  if (header.e_phentsize != sizeof(Phdr) || tableWraps || tableEnd > fileSize) {
    return Error("is truncated or damaged: its program headers end " +
                 endText(tableWraps, tableEnd) + ", the file has " + std::to_string(fileSize));
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (!readAt(fd, &segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof(Phdr))) {
      return Error("cannot be read (" + errnoText(errno) + ")");
    }
    if (segment.p_type == PT_INTERP) {
      return Error(
          "is a program (it names a program interpreter), not a module library; build the "
          "module with -shared");
    }
    std::uint64_t end = 0;
    const bool wraps = __builtin_add_overflow(std::uint64_t{segment.p_offset},
                                              std::uint64_t{segment.p_filesz}, &end);
    if (wraps || end > fileSize) {
      return Error("is truncated: segment " + std::to_string(i) + " ends " + endText(wraps, end) +
                   ", the file has " + std::to_string(fileSize));
    }
  }
  return {};
}

// Why `fd`, opened for `path`, is no file to load, if it is none.
MaybeError fileProblem(int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0) {
    return Error("cannot be read (" + errnoText(errno) + ")");
  }
  if (S_ISDIR(status.st_mode)) {
    return Error("is a directory, not a module library");
  }
  if (!S_ISREG(status.st_mode)) {
    return Error("is not a regular file (a device, a pipe or a socket), so not a module library");
  }
  return {};
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

std::string elfMachineName(unsigned machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "32-bit ARM";
    case EM_386:
      return "x86 (32-bit)";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC64";
    case EM_S390:
      return "s390";
    case EM_MIPS:
      return "MIPS";
    default:
      return "ELF machine " + std::to_string(machine);
  }
}

MaybeError elfProblem(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      return Error("does not exist");
    }
    if (error == ELOOP) {
      return Error("is a loop of symbolic links, not a file");
    }
    return Error("cannot be read (" + errnoText(error) + ")");
  }
  struct stat status {};
  if (MaybeError problem = fileProblem(file.fd, status)) {
    return problem;
  }
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  unsigned char ident[EI_NIDENT + 4] = {};
  const std::size_t got = std::min<std::uint64_t>(fileSize, sizeof ident);
  if (got < EI_NIDENT || !readAt(file.fd, ident, got, 0) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return Error("is not an ELF file");
  }
  // e_machine lies at the same place in both classes, in the file's byte order.
  constexpr std::size_t kMachineAt = EI_NIDENT + 2;
  if (got < kMachineAt + 2) {
    return Error("is truncated: it ends inside its ELF header");
  }
  const bool little = ident[EI_DATA] == ELFDATA2LSB;
  const unsigned machine = little ? ident[kMachineAt] | ident[kMachineAt + 1] << 8
                                  : ident[kMachineAt] << 8 | ident[kMachineAt + 1];
  if (machine != kOwnMachine && kOwnMachine != EM_NONE) {
    return Error("is built for " + elfMachineName(machine) + "; this host runs " +
                 elfMachineName(kOwnMachine));
  }
  const unsigned char elfClass = ident[EI_CLASS];
  if (elfClass != kOwnClass) {
    return Error(std::string("is a ") + className(elfClass) + " ELF file; this host is " +
                 className(kOwnClass));
  }
  if (ident[EI_DATA] != kOwnData) {
    return Error("has the other byte order than this host");
  }
  if (kOwnClass == ELFCLASS64) {
    return headerProblem<Elf64_Ehdr, Elf64_Phdr>(file.fd, fileSize);
  }
  return headerProblem<Elf32_Ehdr, Elf32_Phdr>(file.fd, fileSize);
}

}  // namespace jeq::host
