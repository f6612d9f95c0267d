/*
 * Finds the first reason why a file cannot be a shared library for this host and words it as a
 * phrase to follow the file's name; an empty string means that no reason was found. elfProblem()
 * reads the whole file and checks, in this order, the magic bytes, machine, class and byte order,
 * then hands over to headerProblem() with the header types of the host's class. The order matters:
 * each check relies on sizes and formats that the ones before it have established.
 */
#include "elf_check.h"

#include <elf.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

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
// The pointer size stands for the class: 8 bytes means a 64-bit host, anything else a 32-bit one.
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

const char* className(unsigned char elfClass) {
  return elfClass == ELFCLASS64 ? "64-bit" : elfClass == ELFCLASS32 ? "32-bit" : "unknown-class";
}

// The headers of a file of class `Ehdr`/`Phdr`, in this program's byte
// order (checked before).
template <typename Ehdr, typename Phdr>
std::string headerProblem(const std::vector<char>& file) {
  // Must come before the copy below, which reads sizeof(Ehdr) bytes whatever the file's length.
  if (file.size() < sizeof(Ehdr)) {
    return "is truncated: its ELF header needs " + std::to_string(sizeof(Ehdr)) +
           " bytes, the file has " + std::to_string(file.size());
  }
  Ehdr header;
  // Copied instead of cast, so that the bytes need neither the alignment nor the type of a header.
  std::memcpy(&header, file.data(), sizeof header);
  // ET_DYN is also the type of position-independent executables, so those pass this check too.
  if (header.e_type != ET_DYN) {
    return "is not a shared library (ELF type " + std::to_string(header.e_type) + ")";
  }
  // Computed in 64 bits, wider than the fields of a 32-bit header, whose sum therefore cannot
  // wrap. A 64-bit file with its table at byte 64 and 9 entries of 56 bytes gives 64 + 504 = 568.
  const std::uint64_t tableEnd =
      std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * sizeof(Phdr);
  // The entry size must equal sizeof(Phdr) because the loop below steps by that size.
  if (header.e_phentsize != sizeof(Phdr) || tableEnd > file.size()) {
    return "is truncated or damaged: its program headers end at byte " + std::to_string(tableEnd) +
           ", the file has " + std::to_string(file.size());
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof(Phdr), sizeof segment);
    // Counts the bytes stored in the file (p_filesz), not p_memsz, which is larger when a segment
    // ends in zero-filled data. Offset 4096 with 1000 bytes ends at 5096, so a file of 5000 bytes
    // is reported as truncated.
    const std::uint64_t end = std::uint64_t{segment.p_offset} + segment.p_filesz;
    if (end > file.size()) {
      return "is truncated: segment " + std::to_string(i) + " ends at byte " + std::to_string(end) +
             ", the file has " + std::to_string(file.size());
    }
  }
  return {};
}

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
      // An unlisted machine is still told apart by its number: 4 gives "ELF machine 4".
      return "ELF machine " + std::to_string(machine);
  }
}

std::string elfProblem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read at once, before another library call can change it.
    return "cannot be read (" + std::generic_category().message(errno) + ")";
  }
  const std::vector<char> file{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
  // The size is tested first so that memcmp stays inside a short or empty file.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    return "is not an ELF file";
  }
  // e_machine lies at the same place in both classes, in the file's byte order.
  constexpr std::size_t kMachineAt = EI_NIDENT + 2;
  // The field starts at 16 + 2 = 18 and takes two bytes, so at least 20 are needed.
  if (file.size() < kMachineAt + 2) {
    return "is truncated: it ends inside its ELF header";
  }
  const auto byte = [&file](std::size_t i) {
    // Goes through unsigned char because plain char may be signed: 0xB7 would turn negative and
    // its sign bits would spoil the machine number.
    return unsigned{static_cast<unsigned char>(file[i])};
  };
  // The file's own byte order is used, so a foreign library is named correctly: 3E 00 in
  // little-endian and 00 3E in big-endian order both give 62, x86-64.
  const bool little = byte(EI_DATA) == ELFDATA2LSB;
  const unsigned machine = little ? byte(kMachineAt) | byte(kMachineAt + 1) << 8
                                  : byte(kMachineAt) << 8 | byte(kMachineAt + 1);
  // Tested before class and byte order, so the message names the machine when several of them
  // differ.
  if (machine != kOwnMachine && kOwnMachine != EM_NONE) {
    return "is built for " + elfMachineName(machine) + "; this host runs " +
           elfMachineName(kOwnMachine);
  }
  const auto elfClass = static_cast<unsigned char>(file[EI_CLASS]);
  if (elfClass != kOwnClass) {
    return std::string("is a ") + className(elfClass) + " ELF file; this host is " +
           className(kOwnClass);
  }
  // headerProblem() copies multi-byte fields as they stand, which gives right values only in the
  // host's byte order.
  if (static_cast<unsigned char>(file[EI_DATA]) != kOwnData) {
    return "has the other byte order than this host";
  }
  if (kOwnClass == ELFCLASS64) {
    return headerProblem<Elf64_Ehdr, Elf64_Phdr>(file);
  }
  return headerProblem<Elf32_Ehdr, Elf32_Phdr>(file);
}

}  // namespace jeq::host
