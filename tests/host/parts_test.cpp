// The host's small parts on their own: the cycle comparison, the
// interruption, the choice of the default module, the streamed timeline, the
// output files, the worker's trace events as the supervisor writes them, and
// the census of threads before an unload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/timeline.h"
#include "recording_sink.h"
#include "scratch_dir.h"
#include "supervisor/cycle_comparison.h"
#include "supervisor/output_file.h"
#include "supervisor/printer.h"
#include "supervisor/run_report.h"
#include "worker/interrupt.h"
#include "worker/module_library.h"
#include "worker/unload_check.h"

namespace jeq::host {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's check of the content and not here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs cycles of `lines` through a comparison; answers each cycle's verdict.
std::vector<MaybeError> compare(const std::vector<std::vector<std::string>>& cycles) {
  CycleComparison comparison(true);
  std::vector<MaybeError> verdicts;
  for (std::size_t n = 0; n < cycles.size(); ++n) {
    // Cycles are numbered from 1 while the vector counts from 0, because the messages name cycles
    // by these numbers.
    comparison.beginCycle(static_cast<int>(n) + 1);
    for (const std::string& line : cycles[n]) {
      comparison.add(line);
    }
    // The argument says that the cycle ran to its end; with false it would be neither compared nor
    // kept as the reference.
    verdicts.push_back(comparison.endCycle(true));
  }
  return verdicts;
}

// Builds the whole expected message, since the tests compare errors in full. It fits only
// comparisons whose reference is cycle 1.
Error difference(int cycle, const std::string& is, const std::string& was) {
  return Error("cycle " + std::to_string(cycle) + " differs from cycle 1: \"" + is +
               "\" where cycle 1 had \"" + was + "\"; every cycle must give the same results");
}

TEST(CycleComparison, NamesTheFirstDifferenceOfEachLaterCycle) {
  // Only the first difference counts: in cycle 3, "x" against "b" is reported and the extra "y" is
  // not. Cycle 4 ends one line early and cycle 5 has one line too many, so "(nothing)" stands on
  // the side that has no line. Cycle 4 is still measured against cycle 1, not against the
  // differing cycle 3.
  EXPECT_EQ(
      compare({{"a", "b"}, {"a", "b"}, {"a", "x", "y"}, {"a"}, {"a", "b", "c"}}),
      (std::vector<MaybeError>{std::nullopt, std::nullopt, difference(3, "x", "b"),
                               difference(4, "(nothing)", "b"), difference(5, "c", "(nothing)")}));
}

TEST(Interruption, EndsAPauseAtOnceAndKeepsTheFirstSignal) {
  Interruption interruption;
  // Without a request the pause runs its full length and answers false.
  EXPECT_FALSE(interruption.sleepFor(std::chrono::milliseconds(1)));
  std::thread signaller([&interruption] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(interruption.request(15));
  });
  // An hour is far longer than the test may take, so returning at all shows that the request ended
  // the pause. The answer must also be true if the request comes before the pause begins.
  EXPECT_TRUE(interruption.sleepFor(std::chrono::hours(1)));
  signaller.join();
  // Signal 2 comes after 15 was taken, so it is refused and the recorded signal stays 15.
  EXPECT_FALSE(interruption.request(2));
  EXPECT_EQ(interruption.signal(), 15);
}

TEST(DefaultModulePath, FallsBackToTheInstalledModuleWhenTheBuildTreeHasNone) {
  const testing::ScratchDir scratch;
  std::filesystem::create_directories(scratch.file("bin"));
  std::filesystem::create_directories(scratch.file("lib/jeq/modules"));
  // An empty file is enough, because the choice goes by the file being there and does not load it.
  const std::string installed = scratch.write("lib/jeq/modules/libm.so", "");
  const std::string bin = scratch.file("bin");
  EXPECT_EQ(pickModulePath(bin, "../build/libm.so", "../lib/jeq/modules/libm.so"), installed);
  const std::string built = scratch.write("built.so", "");
  // The installed module is still in place here, so this shows that the first candidate wins when
  // both exist.
  EXPECT_EQ(pickModulePath(bin, "../built.so", "../lib/jeq/modules/libm.so"), built);
}

TEST(CycleComparison, ACycleCutShortIsNeitherComparedNorTheReference) {
  CycleComparison comparison(true);
  comparison.beginCycle(1);
  comparison.add("a");
  // Cycle 1 stops after "a". Were it kept as the reference, the full cycle 2 would be reported for
  // its extra "b".
  EXPECT_EQ(comparison.endCycle(false), std::nullopt);
  comparison.beginCycle(2);
  comparison.add("a");
  comparison.add("b");
  EXPECT_EQ(comparison.endCycle(true), std::nullopt);
  comparison.beginCycle(3);
  comparison.add("a");
  // Compared with cycle 2, this cycle would give "(nothing)" against "b"; being cut short, it must
  // give no verdict.
  EXPECT_EQ(comparison.endCycle(false), std::nullopt) << "a cycle cut short was compared";
  comparison.beginCycle(4);
  comparison.add("a");
  comparison.add("x");
  EXPECT_EQ(comparison.endCycle(true),
            Error("cycle 4 differs from cycle 2: \"x\" where cycle 2 had \"b\"; every cycle "
                  "must give the same results"));
}

TEST(Timeline, SendsNothingWithoutASink) {
  Timeline timeline;
  EXPECT_FALSE(timeline.enabled());
  testing::RecordingSink sink;
  // Sent before the sink is attached, this event must be dropped and not held back for a later
  // sink.
  timeline.instant(ThreadRole::lifecycle, "x", Timeline::Clock::now());
  timeline.attach(&sink);
  // Attaching null detaches the sink, so the next event must not reach it either.
  timeline.attach(nullptr);
  timeline.instant(ThreadRole::lifecycle, "x", Timeline::Clock::now());
  EXPECT_TRUE(sink.texts(EventKind::timeline).empty());
}

// The timeline file as a run writes it: streamed into the partial file as
// events come, loadable while cut short, renamed into place at the end.
TEST(TimelineFile, IsStreamedLoadableWhenCutShortAndRenamedAtTheEnd) {
  const testing::ScratchDir scratch;
  const std::string path = scratch.file("t.json");
  OutputFile file;
  ASSERT_EQ(file.open(path), std::nullopt);
  Printer printer(true, false);
  // The report writes through the printer and the file, which are declared before it and so
  // outlive it.
  RunReport report(printer, &file, false, {});
  Timeline timeline;
  timeline.attach(&report);
  const auto now = Timeline::Clock::now();
  // The byte 0xFF is never valid in UTF-8, and JSON text must be valid, so the message cannot be
  // written as it is.
  timeline.instant(ThreadRole::lifecycle, "failure", now, {{"message", "bad \xff name"}});
  timeline.complete(ThreadRole::reporting, "serverDone start #1", now, now);
  // The end of the partial file's name is not known here, so the name is taken from the folder,
  // which holds just this one file.
  std::string partial;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    partial = entry.path().string();
  }
  EXPECT_EQ(partial.rfind(path + ".partial.", 0), 0U) << partial;
  // Closing the bracket must be all that a cut-off file needs. A comma after the last event would
  // make the parse fail, so separators have to come before an event. With exceptions off, a failed
  // parse gives a value that is no array, and the assertion below can print the text.
  const nlohmann::json cut = nlohmann::json::parse(readFile(partial) + "]", nullptr, false);
  ASSERT_TRUE(cut.is_array()) << "cut short, the timeline is no array:\n" << readFile(partial);
  EXPECT_EQ(cut.back().at("name"), "serverDone start #1")
      << "the events were not written as they came";
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file was in place before the run ended";
  ASSERT_EQ(report.finishTimeline(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(partial));
  const nlohmann::json events = nlohmann::json::parse(readFile(path));
  ASSERT_GE(events.size(), 2U);
  // Counted from the end, so that events written ahead of these two do not matter. The bad byte
  // has become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(events[events.size() - 2].at("args").at("message"), "bad \xEF\xBF\xBD name");
  EXPECT_EQ(events.back().at("ph"), "X");
}

// A worker is the module's: the report keeps the counts of the servers the
// engine serves, every one of them, and of no other name it is sent.
TEST(RunReport, CountsEachServedActionServerAndNoNameItWasNotGiven) {
  Printer printer(true, false);
  RunReport report(printer, nullptr, false, {"JeqWarmupAction", "JeqConfigureAction"});
  report.beginCycle(1);
  // The first two texts count. The others name a server that was not given, name none, or use an
  // unknown verb, and must change nothing.
  for (const char* text : {"starts JeqWarmupAction", "reports JeqWarmupAction",
                           "starts JeqForgedAction", "stops", "bogus JeqWarmupAction"}) {
    report.send(EventKind::served, text);
  }
  report.endCycle(true);
  const RunSummary summary = report.summary();
  // Both given servers are listed, even the one that never started, and the forged name has added
  // no third entry.
  ASSERT_EQ(summary.servers.size(), 2U);
  const Counts& warmup = summary.servers.at("JeqWarmupAction");
  EXPECT_EQ(warmup.starts, 1);
  EXPECT_EQ(warmup.reports, 1);
  EXPECT_EQ(warmup.stops, 0);
  EXPECT_EQ(summary.servers.at("JeqConfigureAction").starts, 0);
}

TEST(OutputFile, NamesTheSystemsReasonAndLeavesNoPartialFile) {
  const testing::ScratchDir scratch;
  {
    OutputFile file;
    EXPECT_EQ(file.open(scratch.path()), Error("Is a directory"));
  }
  {
    OutputFile file;
    EXPECT_EQ(file.open(scratch.file("missing/t.json")), Error("No such file or directory"));
  }
  {
    OutputFile file;
    // On Linux /dev/full opens normally but fails each write with ENOSPC, so the failure arises
    // only after a good open. It is kept until commit, which reports it.
    ASSERT_EQ(file.open("/dev/full"), std::nullopt);
    file.write("x");
    EXPECT_EQ(file.commit(), Error("No space left on device"));
  }
  {
    // Leaving the scope without a commit must remove the partial file.
    OutputFile abandoned;
    ASSERT_EQ(abandoned.open(scratch.file("s.json")), std::nullopt);
    abandoned.write("{}");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()))
      << "an output file that was never committed left its partial file";
}

// A FIFO whose reader never reads: the write that would block waits for
// the reader or for the wake descriptor (the signal inbox), and a ready one
// ends the file's writing with a failure, not a wait for good.
TEST(OutputFile, AFifoWhoseReaderStallsIsGivenUpWhenWoken) {
  const testing::ScratchDir scratch;
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for reading succeeds without a writer, where a blocking one would wait for
  // it. The reader has to be there first, since a FIFO without one is refused.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
  // The byte is never read, so the wake descriptor is ready before the write starts and stays
  // ready.
  ASSERT_EQ(write(wake[1], "!", 1), 1);
  OutputFile file;
  ASSERT_EQ(file.open(fifo, wake[0]), std::nullopt);
  // One MiB is well over the 64 KiB a Linux pipe holds by default, so the write is bound to stall.
  file.write(std::string(std::size_t{1} << 20, 'x'));
  EXPECT_EQ(file.commit(), Error("its reader did not read, and a signal came"));
  // The FIFO must still be there: it is written directly, and no regular file may be renamed over
  // it.
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  for (const int fd : {reader, wake[0], wake[1]}) {
    close(fd);
  }
}

// The standard output and error as pipes that are full and never read,
// and a signal inbox that is readable: the printer gives both up at once.
TEST(Printer, GivesUpAStalledStreamWhenWoken) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // A description of its own without blocking fills the pipe; the printer
  // writes through the blocking one.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(out[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  // The filler does not block, so the loop ends with a failed write once the pipe has no room for
  // another block.
  while (write(filler, block.data(), block.size()) > 0) {
  }
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
  ASSERT_EQ(write(wake[1], "!", 1), 1);
  // The test runner prints through these same descriptors, so they are kept to be put back later.
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(out[1], STDOUT_FILENO);
  dup2(out[1], STDERR_FILENO);
  {
    Printer printer(false, false, wake[0]);
    printer.out("a line");
    printer.error("a message");
    printer.summary("the summary");
    // Restored before the expectation, because a failure message sent to the full pipe would block
    // the test itself.
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    EXPECT_EQ(printer.outputFailure(), Error("its reader stopped reading, and a signal came"));
  }
  for (const int fd : {out[0], out[1], filler, wake[0], wake[1], savedOut, savedErr}) {
    close(fd);
  }
}

TEST(OutputFile, RefusesAFifoWithNoReaderAtOnce) {
  const testing::ScratchDir scratch;
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OutputFile file;
  // An ordinary blocking open for writing would wait here until a reader came.
  EXPECT_EQ(file.open(fifo), Error("is a FIFO with no reader"));
  EXPECT_TRUE(file.noReader());
}

// Every event the host's own timeline sends is a trace event the
// supervisor writes unchanged.
TEST(TraceEventOfTheHost, PassesUnchanged) {
  Timeline timeline;
  testing::RecordingSink sink;
  timeline.attach(&sink);
  const auto now = Timeline::Clock::now();
  timeline.instant(ThreadRole::lifecycle, "failure", now, {{"message", "bad \xff name"}});
  timeline.complete(ThreadRole::reporting, "serverDone start #1", now,
                    now + std::chrono::seconds(1), {{"nested", {{"a", {1, 2, 3}}}}});
  timeline.complete(ThreadRole::activeObject, "completion", now, now);
  timeline.attach(nullptr);
  const std::vector<std::string> sent = sink.texts(EventKind::timeline);
  ASSERT_EQ(sent.size(), 3U);
  for (const std::string& event : sent) {
    // The comparison is byte for byte, so the order of members and the form of numbers must agree
    // between the timeline and the re-encoding.
    EXPECT_EQ(reencodedTraceEvent(event), event);
  }
}

struct ForeignRecord {
  const char* name;
  std::string record;
  // The event as written, or "" when it is left out.
  std::string written;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const ForeignRecord& r, std::ostream* out) { *out << r.name; }

class TraceEvent : public ::testing::TestWithParam<ForeignRecord> {};

TEST_P(TraceEvent, IsWrittenAsTheHostsOwnOrLeftOut) {
  const ForeignRecord& r = GetParam();
  const std::optional<std::string> written = reencodedTraceEvent(r.record);
  if (r.written.empty()) {
    EXPECT_EQ(written, std::nullopt);
  } else {
    EXPECT_EQ(written, r.written);
  }
}

// Depth 2 gives "a":[[]] inside args. The event is otherwise well formed, so the nesting is its
// only fault; code that recursed once per level would need as many stack frames as the depth.
std::string deeplyNested(int depth) {
  return R"({"name":"n","ph":"i","s":"t","pid":1,"tid":1,"ts":0,"args":{"a":)" +
         std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}}";
}

// This is the re-encoded form: members in alphabetical order and the time as a floating-point
// number. A record with "ts":5 and another member order must come out exactly like this.
const char* const kInstant = R"({"args":{},"name":"n","ph":"i","pid":1,"s":"t","tid":1,"ts":5.0})";

// The rows left out each spoil the event in one way. Two of them show why a record cannot be
// pasted in as text: "TwoDocuments" would slip in a second event, and "NotJson" would close the
// timeline's array early. In "EndlessTime", 1e999 is past the range of a double. The row names
// become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceEvent,
    ::testing::Values(
        ForeignRecord{"Instant", kInstant, kInstant},
        ForeignRecord{"OtherMembersLeftOut",
                      R"({"name":"n","ph":"i","s":"t","pid":1,"tid":1,"ts":5,"args":{},"x":"]"})",
                      kInstant},
        ForeignRecord{"CutShort", R"({"name":"n","ph":"i","s":"t","pid":1,"tid":1,"ts":5,"ar)", ""},
        ForeignRecord{"TwoDocuments", std::string(kInstant) + "," + kInstant, ""},
        ForeignRecord{"NotAnObject", "[1]", ""},
        ForeignRecord{"NotJson", R"({"name":"forged"}])", ""},
        ForeignRecord{"OtherProcess",
                      R"({"name":"n","ph":"i","s":"t","pid":2,"tid":1,"ts":5,"args":{}})", ""},
        ForeignRecord{"NoSuchTrack",
                      R"({"name":"n","ph":"i","s":"t","pid":1,"tid":99,"ts":5,"args":{}})", ""},
        ForeignRecord{"NegativeTime",
                      R"({"name":"n","ph":"i","s":"t","pid":1,"tid":1,"ts":-1,"args":{}})", ""},
        ForeignRecord{"EndlessTime",
                      R"({"name":"n","ph":"X","pid":1,"tid":1,"ts":1,"dur":1e999,"args":{}})", ""},
        ForeignRecord{"SpanWithoutDuration",
                      R"({"name":"n","ph":"X","pid":1,"tid":1,"ts":1,"args":{}})", ""},
        ForeignRecord{"OtherPhase", R"({"name":"n","ph":"B","pid":1,"tid":1,"ts":1,"args":{}})",
                      ""},
        ForeignRecord{"NameNotAString",
                      R"({"name":7,"ph":"i","s":"t","pid":1,"tid":1,"ts":5,"args":{}})", ""},
        ForeignRecord{"ArgsNotAnObject",
                      R"({"name":"n","ph":"i","s":"t","pid":1,"tid":1,"ts":5,"args":[]})", ""},
        ForeignRecord{"NestedTooDeep", deeplyNested(100000), ""}),
    [](const ::testing::TestParamInfo<ForeignRecord>& info) { return info.param.name; });

// A thread that has done its work may still be listed for a moment before it
// leaves the process: the census waits that out, and only that.
TEST(ThreadCensus, WaitsOutAThreadThatIsLeavingButNotOneThatStays) {
  // A sanitizer's runtime starts a thread of its own with the process's first.
  std::thread([] {}).join();
  // The baseline: threads that are already running now are not counted later.
  const ThreadCensus census;
  // Detached, so that only the census can wait for it. The 20 seconds below are an upper bound,
  // and the count should reach 0 soon after the 50 ms.
  std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }).detach();
  EXPECT_EQ(census.startedSinceWithin(std::chrono::seconds(20)), 0U);

  // Holds the second thread in place until the value is set, so it is certain to outlast the 20 ms
  // wait.
  std::promise<void> release;
  std::thread staying([ended = release.get_future()] { ended.wait(); });
  EXPECT_EQ(census.startedSinceWithin(std::chrono::milliseconds(20)), 1U);
  // The thread has to be released before the join, which would otherwise wait forever.
  release.set_value();
  staying.join();
}

}  // namespace
}  // namespace jeq::host
