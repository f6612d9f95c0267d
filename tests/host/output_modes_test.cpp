// What the run's output files and timeline spans hold beyond their text:
// which file a path names, the file's permission bits, the old file kept
// when a write fails, and a span's duration.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/timeline.h"
#include "recording_sink.h"
#include "scratch_dir.h"
#include "supervisor/file_identity.h"
#include "supervisor/output_file.h"

namespace jeq::host {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two paths in a folder of their own, made by `setUp` (given the folder),
// and whether they name one file.
struct IdentityCase {
  const char* name;
  void (*setUp)(const std::string& folder);
  const char* first;
  const char* second;
  bool same;
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

class SameFile : public ::testing::TestWithParam<IdentityCase> {};

// Paths name one file by what the system resolves them to, never by how
// they are spelled; a path that does not resolve to a file is told apart
// by its folder, resolved, and its name.
TEST_P(SameFile, IsWhatTheSystemResolvesNotTheSpelling) {
  const IdentityCase& c = GetParam();
  const testing::ScratchDir scratch;
  if (c.setUp != nullptr) {
    c.setUp(scratch.path());
  }
  EXPECT_EQ(sameFile(scratch.file(c.first), scratch.file(c.second)), c.same);
  EXPECT_EQ(sameFile(scratch.file(c.second), scratch.file(c.first)), c.same);
}

void deepFolderAndALinkToIt(const std::string& folder) {
  std::filesystem::create_directories(folder + "/sub/deep");
  std::filesystem::create_directory_symlink("sub/deep", folder + "/link");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameFile,
    ::testing::Values(
        IdentityCase{"TwoNamesInOneFolder", nullptr, "a.json", "b.json", false},
        IdentityCase{"OneNameInTwoMissingFolders", nullptr, "m1/t.json", "m2/t.json", false},
        IdentityCase{"DotDotAfterALinkLeavesItsTarget", deepFolderAndALinkToIt, "link/../t.json",
                     "sub/t.json", true},
        IdentityCase{"DotDotAfterALinkIsNotLexical", deepFolderAndALinkToIt, "link/../t.json",
                     "t.json", false},
        IdentityCase{"ADanglingLinkIsNotItsTarget",
                     [](const std::string& folder) {
                       std::filesystem::create_symlink("t.json", folder + "/link.json");
                     },
                     "link.json", "t.json", false},
        IdentityCase{"HardLinksAreOneFile",
                     [](const std::string& folder) {
                       std::ofstream(folder + "/t.json") << "[]";
                       std::filesystem::create_hard_link(folder + "/t.json", folder + "/h.json");
                     },
                     "h.json", "t.json", true}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the process's umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(before_); }

 private:
  const mode_t before_;
};

struct ModeCase {
  const char* name;
  // The mode of the file the output replaces, or nothing for a new file.
  std::optional<mode_t> old;
  mode_t umask;
  mode_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class OutputFileMode : public ::testing::TestWithParam<ModeCase> {};

// A new output is made as any program makes a file (0666 less the umask);
// one that replaces a file keeps that file's mode, whatever the umask.
TEST_P(OutputFileMode, IsTheUmasksForANewFileAndTheOldFilesOnReplace) {
  const ModeCase& c = GetParam();
  const testing::ScratchDir scratch;
  const std::string path = scratch.file("out.json");
  if (c.old) {
    std::ofstream(path) << "old\n";
    ASSERT_EQ(::chmod(path.c_str(), *c.old), 0);
  }
  const Umask mask(c.umask);
  OutputFile file;
  ASSERT_EQ(file.open(path), std::nullopt);
  file.write("new\n");
  ASSERT_EQ(file.commit(), std::nullopt);
  EXPECT_EQ(readFile(path), "new\n");
  EXPECT_EQ(modeOf(path), c.expected) << std::oct << "mode 0" << modeOf(path);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFileMode,
                         ::testing::Values(ModeCase{"NewUnderUmask022", std::nullopt, 022, 0644},
                                           ModeCase{"NewUnderUmask077", std::nullopt, 077, 0600},
                                           ModeCase{"NewUnderUmask002", std::nullopt, 002, 0664},
                                           ModeCase{"Replaces0600UnderUmask022", 0600, 022, 0600},
                                           ModeCase{"Replaces0640UnderUmask022", 0640, 022, 0640},
                                           ModeCase{"Replaces0664UnderUmask077", 0664, 077, 0664}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return info.param.name;
                         });

// Holds the file size limit at `bytes` for one scope, so that a write past
// it fails with EFBIG (SIGXFSZ ignored meanwhile) as a full disk fails one:
// the same for root, in a container and under qemu-user, which passes the
// limit to the kernel.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
    rlimit tight = before_;
    tight.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit before_{};
  void (*const handler_)(int);
};

// A write that fails part way (the disk full) leaves the old output as it
// was: the truncated temporary file is removed, never renamed over it.
TEST(OutputFile, AFailedWriteKeepsTheOldFileWhole) {
  const testing::ScratchDir scratch;
  const std::string path = scratch.file("summary.json");
  const std::string good = "{\"exitCode\": 0, \"good\": true}\n";
  std::ofstream(path) << good;
  std::optional<Error> failed;
  {
    OutputFile file;
    ASSERT_EQ(file.open(path), std::nullopt);
    const FileSizeLimit limit(4096);
    file.write(std::string(3000, 'a'));
    file.write(std::string(3000, 'b'));
    failed = file.commit();
  }
  EXPECT_EQ(failed, Error("File too large"));
  EXPECT_EQ(readFile(path), good) << "the old file was replaced after the write failed";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U) << "the temporary file was left";
}

// A span lasts from its begin to its end, wherever it lies in the run: its
// "dur" is never its end's time since the timeline's origin.
TEST(Timeline, ASpansDurationIsItsEndLessItsBegin) {
  Timeline timeline;
  testing::RecordingSink sink;
  timeline.attach(&sink);
  const Timeline::Clock::time_point begin = Timeline::Clock::now() + std::chrono::seconds(5);
  timeline.complete(ThreadRole::lifecycle, "late", begin, begin + std::chrono::seconds(1));
  const std::vector<std::string> events = sink.texts(EventKind::timeline);
  ASSERT_EQ(events.size(), 1U);
  const nlohmann::json event = nlohmann::json::parse(events[0]);
  EXPECT_NEAR(event.at("dur").get<double>(), 1e6, 1.0) << event.dump();
  EXPECT_GE(event.at("ts").get<double>(), 5e6) << event.dump();
}

}  // namespace
}  // namespace jeq::host
