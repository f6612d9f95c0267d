/*
 * Tests the trace entry points: trace_enabled gates by level, dus_trc_msg formats a message into
 * storage of the calling thread, and dus_trc_log hands a record to the installed sink, one thread
 * at a time. Level, enabled answer and sink are shared by the whole process, so tests that set
 * them directly put them back when they finish. Sinks and worker threads refer to locals of their
 * test, which is why threads are joined before the sink is replaced and the results are read.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jeq/test/trace_capture.h"
#include "qel/platform/trace.h"
#include "trace/dus_trc.h"

namespace qel::platform {
namespace {

using ::testing::HasSubstr;

// Uses the stream operator to turn a thread id into text, to match the id inside a formatted
// record.
std::string threadText(std::thread::id id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

struct LevelCase {
  int hostLevel;
  int asked;
  bool enabled;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "host level " << c.hostLevel << ", asked " << c.asked;
}

class TraceLevelGate : public ::testing::TestWithParam<LevelCase> {
 protected:
  // Runs after a failed assertion too, so a level set by one case does not reach the next test.
  void TearDown() override { setTraceLevel(0); }
};

TEST_P(TraceLevelGate, AnswersForLevelsOneToHostLevel) {
  const LevelCase& c = GetParam();
  setTraceLevel(c.hostLevel);
  EXPECT_EQ(traceLevel(), c.hostLevel);
  // Compared with zero rather than one, because an enabled level may be answered by another
  // nonzero value.
  EXPECT_EQ(trace_enabled(c.asked) != 0, c.enabled);
}

// A level is enabled from 1 up to the host level: with host level 2, asking 1 or 2 succeeds, while
// 3, 0 and -1 fail. Host level 0 enables nothing.
INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelGate,
                         ::testing::Values(LevelCase{0, 1, false}, LevelCase{0, 0, false},
                                           LevelCase{2, 1, true}, LevelCase{2, 2, true},
                                           LevelCase{2, 3, false}, LevelCase{2, 0, false},
                                           LevelCase{2, -1, false}, LevelCase{5, 5, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           const LevelCase& c = info.param;
                           // A test name cannot hold a minus sign, so host level 2 asked for -1
                           // becomes "level2asksMinus1".
                           return "level" + std::to_string(c.hostLevel) + "asks" +
                                  (c.asked < 0 ? "Minus" + std::to_string(-c.asked)
                                               : std::to_string(c.asked));
                         });

// A caller must treat any nonzero answer as enabled; the stand-in can give
// one other than 1.
TEST(TraceEnabledAnswer, IsTheChosenNonzeroValueForAnEnabledLevel) {
  setTraceLevel(2);
  setTraceEnabledAnswer(-3);
  EXPECT_EQ(trace_enabled(2), -3);
  // The chosen answer applies to enabled levels only; 3 is above the host level and still gives 0.
  EXPECT_EQ(trace_enabled(3), 0);
  // Zero brings back the usual answer of 1; it does not make enabled levels look disabled.
  setTraceEnabledAnswer(0);
  EXPECT_EQ(trace_enabled(2), 1);
  setTraceLevel(0);
}

// Counts are per thread and only while counting is on.
TEST(TraceCallCount, CountsEachEntryPointOnTheCallingThreadWhileOn) {
  const jeq::test::TraceCapture capture;
  // The counts are compared as differences, so calls counted earlier on this thread do not matter.
  const TraceCalls before = traceCallsOfThisThread();
  countTraceCalls(true);
  static_cast<void>(trace_enabled(1));
  static_cast<void>(trace_enabled(2));
  // One line, two counts: the inner dus_trc_msg adds a message and the outer call adds a log.
  dus_trc_log("f.cpp", 1, "counted", "TEST", dus_trc_msg("%d", 1));
  std::thread([] {
    static_cast<void>(trace_enabled(1));
    static_cast<void>(dus_trc_msg("other thread"));
  }).join();
  countTraceCalls(false);
  // Made after counting stopped. Of the four trace_enabled calls in this test, only the first two
  // are counted: one of the others is on another thread and this one is too late.
  static_cast<void>(trace_enabled(1));

  const TraceCalls after = traceCallsOfThisThread();
  EXPECT_EQ(after.enabled - before.enabled, 2U);
  EXPECT_EQ(after.messages - before.messages, 1U);
  EXPECT_EQ(after.logs - before.logs, 1U);
}

TEST(TraceMessage, FormatsLikePrintfAtAnyLength) {
  EXPECT_STREQ(dus_trc_msg("state %d: %s (%.2f)", -3, "configured", 1.5),
               "state -3: configured (1.50)");

  // At 102400 characters, a formatter that cut its output to a small fixed buffer would fail here.
  const std::string big(std::size_t{100} * 1024, 'x');
  const std::string formatted = dus_trc_msg("<%s|%d>", big.c_str(), 42);
  EXPECT_EQ(formatted, "<" + big + "|42>");

  EXPECT_STREQ(dus_trc_msg("%s", ""), "");
}

TEST(TraceMessage, PreviousMessageMayBeAnArgument) {
  const std::string big(std::size_t{70} * 1024, 'y');
  // The pointer refers to this thread's message storage, which the next call formats into again.
  // That call must read both arguments intact while producing 143364 characters, twice 71680 plus
  // four brackets, so it needs more room than the first message took.
  const char* first = dus_trc_msg("%s", big.c_str());
  const std::string second = dus_trc_msg("[%s][%s]", first, first);
  EXPECT_EQ(second, "[" + big + "][" + big + "]");
}

TEST(TraceMessage, EachThreadFormatsIntoItsOwnStorage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      // Lengths differ per thread so that buffers grow at different times.
      const std::string filler(static_cast<std::size_t>(t) * 500, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        const char* message = dus_trc_msg("%d:%d:%s", t, round, filler.c_str());
        // Built without dus_trc_msg, so the comparison does not depend on the code under test.
        const std::string expected = std::to_string(t) + ":" + std::to_string(round) + ":" + filler;
        if (expected != message) {
          // Mismatches are only counted here and checked once after the joins, which keeps a
          // failure from printing up to 16000 messages.
          mismatches.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TraceRecordFormat, CarriesEveryField) {
  TraceRecord record;
  // The seconds give 2021-03-04 05:06:07 in UTC and the 1234 microseconds must appear as .001234,
  // with the leading zeros kept.
  record.time =
      std::chrono::system_clock::from_time_t(1614834367) + std::chrono::microseconds(1234);
  record.thread = std::this_thread::get_id();
  record.component = "JEQ";
  record.file = "src/configure_action.cpp";
  record.line = 42;
  record.function = "qel::dvcprx::jeq::AConfigureActionClient::evaluateState";
  record.message = "state 3: yes";

  EXPECT_EQ(formatTraceRecord(record),
            "2021-03-04T05:06:07.001234Z [" + threadText(record.thread) +
                "] JEQ src/configure_action.cpp:42 "
                "qel::dvcprx::jeq::AConfigureActionClient::evaluateState: state 3: yes");
}

TEST(TraceLog, HandsTheSinkARecordOfTheCall) {
  jeq::test::TraceCapture capture;
  // The clock is read on both sides of the call, so the record's time can be checked without
  // knowing it exactly.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(dus_trc_log("a/b.cpp", 7, "ns::f", "JEQ", "hello"), 0);
  const auto after = std::chrono::system_clock::now();

  const std::vector<TraceRecord> records = capture.records();
  // Stops the test when there is no record, since front() on an empty vector is undefined.
  ASSERT_EQ(records.size(), 1U);
  const TraceRecord& r = records.front();
  EXPECT_EQ(r.file, "a/b.cpp");
  EXPECT_EQ(r.line, 7);
  EXPECT_EQ(r.function, "ns::f");
  EXPECT_EQ(r.component, "JEQ");
  EXPECT_EQ(r.message, "hello");
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  EXPECT_LE(before, r.time);
  EXPECT_LE(r.time, after);
}

TEST(TraceLog, ReportsAFailingSinkThroughItsResult) {
  setTraceSink([](const TraceRecord&) { throw std::runtime_error("sink is full"); });
  // The sink's exception must not leave dus_trc_log; the caller learns of it from the nonzero
  // result.
  EXPECT_NE(dus_trc_log("f.cpp", 1, "f", "JEQ", "lost"), 0);
  setTraceSink(nullptr);
}

TEST(TraceLog, SinkIsNeverEnteredByTwoThreadsAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> seen{0};
  setTraceSink([&](const TraceRecord& record) {
    // fetch_add answers the value before the addition, so anything but 0 means that another thread
    // is still inside the sink.
    if (inside.fetch_add(1, std::memory_order_acq_rel) != 0) {
      overlaps.fetch_add(1, std::memory_order_relaxed);
    }
    // Counts only messages that arrive at full length; a shortened one would leave the total below
    // 8 * 500 = 4000.
    if (record.message.size() == 4096) {
      seen.fetch_add(1, std::memory_order_relaxed);
    }
    inside.fetch_sub(1, std::memory_order_acq_rel);
  });
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      const std::string message(4096, 'm');
      for (int i = 0; i < kRecords; ++i) {
        dus_trc_log(__FILE__, __LINE__, "writer", "TEST", message.c_str());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  setTraceSink(nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(seen.load(), kThreads * kRecords);
}

// The same, forced: one record is held inside the sink while another thread
// writes one; the second must wait outside until the first has left.
TEST(TraceLog, SinkHeldByOneThreadKeepsAnotherOutUntilItReturns) {
  std::promise<void> firstInside;
  std::promise<void> releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> entered{0};
  setTraceSink([&](const TraceRecord&) {
    const int now = inside.fetch_add(1, std::memory_order_acq_rel) + 1;
    mostInside.store(std::max(mostInside.load(std::memory_order_relaxed), now),
                     std::memory_order_relaxed);
    // Only the first record to enter is held. Later ones pass straight through, and they must not
    // reach set_value, which throws when a promise is set twice.
    if (entered.fetch_add(1, std::memory_order_acq_rel) == 0) {
      firstInside.set_value();
      released.wait();
    }
    inside.fetch_sub(1, std::memory_order_acq_rel);
  });
  std::thread first([] { dus_trc_log("a.cpp", 1, "first", "TEST", "held"); });
  ASSERT_EQ(firstInside.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::promise<void> secondCalling;
  std::thread second([&secondCalling] {
    secondCalling.set_value();
    dus_trc_log("b.cpp", 2, "second", "TEST", "waits");
  });
  // Starts the pause below only once the second thread is running and about to trace; otherwise a
  // slow thread start could pass for a sink that kept it out.
  secondCalling.get_future().wait();

  // Long enough for the second writer to reach the sink if nothing kept it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(entered.load(), 1) << "a second record entered the sink while the first was held";
  // Has to come before the joins: the first thread waits for this inside the sink, and the second
  // waits for the first.
  releaseFirst.set_value();
  first.join();
  second.join();
  setTraceSink(nullptr);
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(mostInside.load(), 1);
}

// Points standard error at a temporary file for the fixture's lifetime.
class StderrToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array, and
    // the path is known only after the call.
    char pattern[] = "/tmp/qel_trace_test_XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0) << "cannot create a temporary file in /tmp";
    path_ = pattern;
    // A second descriptor for the original standard error, without which dup2 below would lose it
    // for good.
    savedStderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr_, 0);
    // From here descriptor 2 refers to the file by itself, so the descriptor from mkstemp is no
    // longer needed.
    ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
    ::close(fd);
  }

  void TearDown() override {
    restore();
    // The path is still empty when SetUp could not create the file, and then there is nothing to
    // remove.
    if (!path_.empty()) {
      std::remove(path_.c_str());
    }
  }

  // Puts standard error back and answers the lines written to the file.
  std::vector<std::string> restoreAndReadLines() {
    // Standard error goes back first, so that messages from later failed assertions reach the
    // console instead of the file being read.
    restore();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  void restore() {
    // Makes a second call harmless: a test may restore early and TearDown then does so again. It
    // also covers a SetUp that failed before saving anything.
    if (savedStderr_ < 0) {
      return;
    }
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    savedStderr_ = -1;
  }

  std::string path_;
  // Negative while no saved descriptor is held.
  int savedStderr_ = -1;
};

TEST_F(StderrToFile, DefaultSinkWritesWholeLinesFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // Longer than PIPE_BUF, so that a split write would show.
  constexpr std::size_t kMessageLength = 6000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes a letter of its own, from a to h, so text from two threads mixed in one
      // line can be recognised.
      const std::string message(kMessageLength, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        dus_trc_log("w.cpp", i, "writer", "TEST", message.c_str());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  const std::vector<std::string> lines = restoreAndReadLines();
  // 8 threads with 200 records each make 1600 lines; a broken or joined line would change the
  // number.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : lines) {
    // The message is one repeated letter and holds no ": ", so the last one in the line is the
    // separator just before it.
    const std::size_t start = line.rfind(": ");
    ASSERT_NE(start, std::string::npos) << line.substr(0, 120);
    const std::string message = line.substr(start + 2);
    ASSERT_EQ(message.size(), kMessageLength) << line.substr(0, 120);
    // The right length alone could still hide bytes of two threads; every character must equal the
    // first.
    EXPECT_EQ(message, std::string(kMessageLength, message.front()));
    EXPECT_THAT(line, HasSubstr(" TEST w.cpp:"));
  }
}

}  // namespace
}  // namespace qel::platform
