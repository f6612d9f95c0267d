// The ELF check on small images built here: a library of this program's
// class, byte order and machine passes; each header that lies about the file
// (another machine in either byte order, another type, a table or a segment
// past the end, or one whose offset and size wrap around 2^64) is refused
// with its reason; and files that are no library at all (a FIFO, a folder)
// are refused at once, never waited on.
#include "worker/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace jeq::host {
namespace {

using testing::ScratchDir;

constexpr bool k64 = sizeof(void*) == 8;
constexpr unsigned char kOtherData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;

// The machine this test itself was built for, from its own ELF header.
std::uint16_t ownMachine() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  self.read(reinterpret_cast<char*>(header), sizeof header);
  std::uint16_t machine = 0;
  std::memcpy(&machine, header + EI_NIDENT + 2, sizeof machine);
  return machine;
}

struct Segment {
  std::uint32_t type = PT_LOAD;
  std::uint64_t offset = 0;
  std::uint64_t fileSize = 0;
};

// An image's headers, whatever the class: written in this program's class,
// with `type` and `machine` in the byte order of ident[EI_DATA].
struct Image {
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kHeaderSize = k64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  static constexpr std::size_t kEntrySize = k64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);

  unsigned char ident[EI_NIDENT] = {
      ELFMAG0,
      ELFMAG1,
      ELFMAG2,
      ELFMAG3,
      k64 ? ELFCLASS64 : ELFCLASS32,
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB,
      EV_CURRENT};
  std::uint16_t type = ET_DYN;
  std::uint16_t machine = ownMachine();
  std::uint64_t tableOffset = kHeaderSize;
  std::uint16_t entrySize = kEntrySize;
  std::vector<Segment> segments{{PT_LOAD, 0, kSize}, {PT_DYNAMIC, 1024, 256}};
  // The file's length: the image is cut or padded to it.
  std::size_t size = kSize;
};

std::uint16_t inOrder(std::uint16_t value, unsigned char data) {
  return data == kOtherData ? __builtin_bswap16(value) : value;
}

template <typename Ehdr, typename Phdr>
std::string bytesOf(const Image& image) {
  Ehdr header{};
  std::memcpy(header.e_ident, image.ident, EI_NIDENT);
  header.e_type = inOrder(image.type, image.ident[EI_DATA]);
  header.e_machine = inOrder(image.machine, image.ident[EI_DATA]);
  header.e_version = EV_CURRENT;
  header.e_phoff = static_cast<decltype(header.e_phoff)>(image.tableOffset);
  header.e_ehsize = sizeof(Ehdr);
  header.e_phentsize = image.entrySize;
  header.e_phnum = static_cast<std::uint16_t>(image.segments.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (const Segment& s : image.segments) {
    Phdr entry{};
    entry.p_type = s.type;
    entry.p_offset = static_cast<decltype(entry.p_offset)>(s.offset);
    entry.p_filesz = static_cast<decltype(entry.p_filesz)>(s.fileSize);
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  bytes.resize(image.size, '\0');
  return bytes;
}

std::string bytesOf(const Image& image) {
  return k64 ? bytesOf<Elf64_Ehdr, Elf64_Phdr>(image) : bytesOf<Elf32_Ehdr, Elf32_Phdr>(image);
}

struct ElfCase {
  const char* name;
  std::function<void(Image&)> change;
  // A part of the problem's message; "" for none.
  const char* problem;
};

void PrintTo(const ElfCase& c, std::ostream* out) { *out << c.name; }

class ElfCheckTable : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfCheckTable, NamesWhatIsWrong) {
  const ElfCase& c = GetParam();
  Image image;
  c.change(image);
  const ScratchDir dir;
  const MaybeError problem = elfProblem(dir.write("libmodule.so", bytesOf(image)));
  if (*c.problem == '\0') {
    EXPECT_EQ(problem, std::nullopt);
  } else {
    ASSERT_TRUE(problem.has_value()) << "expected: " << c.problem;
    EXPECT_NE(problem->message().find(c.problem), std::string::npos) << *problem;
  }
}

// Offsets one short of 2^64 in this class (so 2^32 on a 32-bit host, where
// the sums cannot wrap and the same rows check the plain bounds).
constexpr std::uint64_t kTop = k64 ? UINT64_MAX : UINT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Headers, ElfCheckTable,
    ::testing::Values(
        ElfCase{"AGoodLibrary", [](Image&) {}, ""},
        ElfCase{"NoElfMagic", [](Image& i) { i.ident[1] = 'X'; }, "is not an ELF file"},
        ElfCase{"ShorterThanItsIdent", [](Image& i) { i.size = EI_NIDENT - 1; },
                "is not an ELF file"},
        ElfCase{"EndsBeforeItsMachine", [](Image& i) { i.size = EI_NIDENT + 3; },
                "is truncated: it ends inside its ELF header"},
        ElfCase{"EndsInsideItsHeader", [](Image& i) { i.size = Image::kHeaderSize - 1; },
                "is truncated: its ELF header needs"},
        ElfCase{"AnotherMachine", [](Image& i) { i.machine = EM_PPC64; }, "is built for PowerPC64"},
        ElfCase{"AnotherMachineInTheOtherByteOrder",
                [](Image& i) {
                  i.machine = EM_PPC64;
                  i.ident[EI_DATA] = kOtherData;
                },
                "is built for PowerPC64"},
        ElfCase{"OwnMachineInTheOtherByteOrder", [](Image& i) { i.ident[EI_DATA] = kOtherData; },
                "has the other byte order than this host"},
        ElfCase{"TheOtherClass",
                [](Image& i) { i.ident[EI_CLASS] = k64 ? ELFCLASS32 : ELFCLASS64; },
                "ELF file; this host is"},
        ElfCase{"AnObjectFile", [](Image& i) { i.type = ET_REL; }, "is an object file"},
        ElfCase{"AProgram", [](Image& i) { i.type = ET_EXEC; }, "is a program, not a shared"},
        ElfCase{"ACoreDump", [](Image& i) { i.type = ET_CORE; }, "is a core dump"},
        ElfCase{"AnUnknownType", [](Image& i) { i.type = 0x77; }, "(ELF type 119)"},
        ElfCase{"AProgramInterpreter", [](Image& i) { i.segments[1].type = PT_INTERP; },
                "names a program interpreter"},
        ElfCase{"EntriesOfAnotherSize", [](Image& i) { i.entrySize = Image::kEntrySize + 1; },
                "its program headers end"},
        ElfCase{"ATablePastTheEnd", [](Image& i) { i.tableOffset = Image::kSize - 1; },
                "its program headers end at byte"},
        // Without checked sums the next two wrap to a small end, and the
        // table is read at a negative offset.
        ElfCase{"ATableWrappingPastTheTop", [](Image& i) { i.tableOffset = kTop - 8; },
                "its program headers end"},
        ElfCase{"ATableWrappingToTheStart",
                [](Image& i) { i.tableOffset = kTop - 2 * Image::kEntrySize + 1; },
                "its program headers end"},
        ElfCase{"ASegmentPastTheEnd", [](Image& i) { i.segments[1].fileSize = Image::kSize; },
                "is truncated: segment 1 ends at byte 5120, the file has 4096"},
        ElfCase{"ASegmentWrappingByItsOffset",
                [](Image& i) {
                  i.segments[1].offset = kTop;
                  i.segments[1].fileSize = 2;
                },
                "is truncated: segment 1 ends"},
        ElfCase{"ASegmentWrappingByItsSize",
                [](Image& i) {
                  i.segments[0].offset = 1;
                  i.segments[0].fileSize = kTop;
                },
                "is truncated: segment 0 ends"}),
    [](const ::testing::TestParamInfo<ElfCase>& info) { return info.param.name; });

// Files that are no library: each is refused before anything is read.
TEST(ElfCheck, RefusesWhatIsNoFile) {
  const ScratchDir dir;
  EXPECT_EQ(elfProblem(dir.file("missing.so")), Error("does not exist"));
  EXPECT_EQ(elfProblem(dir.path()), Error("is a directory, not a module library"));
  const std::string loop = dir.file("loop.so");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_EQ(elfProblem(loop), Error("is a loop of symbolic links, not a file"));
}

// A FIFO that nobody writes is refused at once: opening it must not wait for
// a writer. The check runs on a thread of its own; if it is still waiting
// after a generous bound, the test opens the FIFO itself to free it.
TEST(ElfCheck, RefusesAFifoWithoutWaitingForAWriter) {
  const ScratchDir dir;
  const std::string fifo = dir.file("module.so");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::future<MaybeError> problem =
      std::async(std::launch::async, [&] { return elfProblem(fifo); });
  if (problem.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the check of a FIFO waited for a writer";
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    problem.wait();
    ::close(writer);
    return;
  }
  const MaybeError got = problem.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->message().find("is not a regular file"), std::string::npos) << *got;
}

}  // namespace
}  // namespace jeq::host
