// The event stream's framing: frames cut anywhere by the socket come out
// whole and in order, and a stream that no worker writes is refused before
// anything of it is used.
#include "common/event_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace jeq::host {
namespace {

// Feeds FrameDecoder hand-made bytes, with no socket involved, and compares what comes out with
// what encodeFrame or a hand-built header put in. A test appends bytes, drains the decoder through
// decodeAll, and then asks it what is left over or what broke it. Since decodeAll stops at the
// first empty result, which means either "more bytes needed" or "broken", callers tell the two
// apart with broken() and pending(). The table rows sit on both sides of each limit: the last kind
// and the one after it, the largest payload and one byte more.
std::vector<std::pair<EventKind, std::string>> decodeAll(FrameDecoder& decoder) {
  std::vector<std::pair<EventKind, std::string>> frames;
  while (const std::optional<Frame> frame = decoder.next()) {
    frames.emplace_back(frame->kind, frame->text);
  }
  return frames;
}

TEST(FrameDecoder, FramesCutAnywhereComeOutWholeAndInOrder) {
  const std::vector<std::pair<EventKind, std::string>> sent{
      {EventKind::bounded, "connectModule"},
      {EventKind::out, ""},
      {EventKind::timeline, std::string(70000, 'x')},
      {EventKind::outcome, "{\"exitCode\":0}"}};
  std::string stream;
  for (const auto& [kind, text] : sent) {
    stream += encodeFrame(kind, text);
  }
  // Pieces of 1 and 3 bytes cut inside the five-byte headers; 4096 leaves the headers mostly whole
  // but spreads the 70000-byte payload over many appends.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    FrameDecoder decoder;
    std::vector<std::pair<EventKind, std::string>> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece is usually shorter: the stream has 70047 bytes, so in pieces of 4096 the
      // eighteenth holds only 415.
      decoder.append(stream.data() + at, std::min(piece, stream.size() - at));
      for (auto& frame : decodeAll(decoder)) {
        got.push_back(std::move(frame));
      }
    }
    EXPECT_EQ(got, sent) << "in pieces of " << piece;
    EXPECT_FALSE(decoder.pending());
    EXPECT_FALSE(decoder.broken());
  }
}

TEST(FrameDecoder, AStreamNoWorkerWritesIsBroken) {
  FrameDecoder unknownKind;
  const std::string frame = encodeFrame(EventKind::out, "x");
  std::string bad = frame;
  // Only the kind byte changes; the length and payload stay valid, so the kind alone must cause
  // the refusal.
  bad[0] = static_cast<char>(0xEE);
  unknownKind.append(bad.data(), bad.size());
  EXPECT_FALSE(unknownKind.next().has_value());
  EXPECT_TRUE(unknownKind.broken());

  FrameDecoder hugeLength;
  // The length bytes are least significant first, so they announce 0x7FFFFFFF bytes. No payload
  // follows: the decoder has to refuse on the header alone.
  const std::string huge = std::string(1, static_cast<char>(EventKind::out)) + "\xFF\xFF\xFF\x7F";
  hugeLength.append(huge.data(), huge.size());
  EXPECT_FALSE(hugeLength.next().has_value());
  EXPECT_TRUE(hugeLength.broken()) << "a length past the limit was waited for";
}

// The kinds a worker writes, counted from the table itself.
constexpr EventKind kKinds[] = {
#define JEQ_EVENT(name, what) EventKind::name,
#include "common/event_kinds.def"
};
// Kinds are taken to be numbered from 0 without gaps, which makes this count the first kind byte
// that no worker writes.
constexpr std::size_t kKindCount = std::size(kKinds);

// A header of kind byte `kind` announcing `size` bytes.
std::string header(unsigned kind, std::uint32_t size) {
  std::string bytes(1, static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a size of 9 becomes 09 00 00 00.
    bytes += static_cast<char>((size >> (8 * i)) & 0xFFU);
  }
  return bytes;
}

struct StreamCase {
  const char* name;
  std::string bytes;
  // The frames that come out before the stream ends or breaks.
  std::size_t frames;
  // What broke it; "" for a stream that is not broken.
  std::string brokenBy;
  // What is left unfinished, and the whole size its header announces.
  std::size_t pendingBytes;
  // Includes the five header bytes, so an announced payload of 9 gives 14; it is 0 while the
  // header itself is incomplete.
  std::size_t pendingFrameSize;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StreamCase's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class FrameDecoderTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameDecoderTable, DecodesOrBreaksWhereTheHeaderSays) {
  const StreamCase& c = GetParam();
  FrameDecoder decoder;
  decoder.append(c.bytes.data(), c.bytes.size());
  // Drained first, because the checks below describe what remains once the whole frames are taken
  // out.
  EXPECT_EQ(decodeAll(decoder).size(), c.frames);
  EXPECT_EQ(decoder.broken(), !c.brokenBy.empty());
  EXPECT_EQ(decoder.brokenBy(), c.brokenBy);
  EXPECT_EQ(decoder.pendingBytes(), c.pendingBytes);
  EXPECT_EQ(decoder.pending(), c.pendingBytes > 0);
  EXPECT_EQ(decoder.pendingFrameSize(), c.pendingFrameSize);
  // A break is final: even a well-formed frame appended afterwards must not come out.
  if (decoder.broken()) {
    const std::string more = encodeFrame(EventKind::out, "more");
    decoder.append(more.data(), more.size());
    EXPECT_FALSE(decoder.next().has_value()) << "a broken stream went on";
  }
}

const std::string kOut = encodeFrame(EventKind::out, "line");
// The limit itself is still allowed, so that row waits for its payload instead of breaking. The
// expected messages spell it as 64 MiB and must change with it.
constexpr std::uint32_t kCap = FrameDecoder::kMaxPayload;

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameDecoderTable,
    ::testing::Values(
        StreamCase{"Empty", "", 0, "", 0, 0}, StreamCase{"TwoFrames", kOut + kOut, 2, "", 0, 0},
        StreamCase{"AHalfHeader", kOut + header(0, 9).substr(0, 3), 1, "", 3, 0},
        StreamCase{"AHeaderWithoutItsPayload", kOut + header(0, 9) + "abc", 1, "", 8, 14},
        StreamCase{"TheLastKind", header(kKindCount - 1, 0), 1, "", 0, 0},
        StreamCase{"OnePastTheLastKind", kOut + header(kKindCount, 0), 1,
                   "a record of unknown kind " + std::to_string(kKindCount), 5, 5},
        StreamCase{"TheLargestKindByte", header(0xFF, 0), 0, "a record of unknown kind 255", 5, 5},
        StreamCase{"APayloadOfTheCap", header(0, kCap), 0, "", 5, 5 + std::size_t{kCap}},
        StreamCase{
            "APayloadPastTheCap", header(0, kCap + 1), 0,
            "a record of " + std::to_string(kCap + 1) + " bytes, past the 64 MiB a record may hold",
            5, 6 + std::size_t{kCap}},
        StreamCase{"TheLargestLength", header(0, UINT32_MAX), 0,
                   "a record of 4294967295 bytes, past the 64 MiB a record may hold", 5,
                   5 + std::size_t{UINT32_MAX}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(FrameDecoder, ARecordReencodesToItsBytes) {
  for (const EventKind kind : kKinds) {
    // A length of 300 needs two length bytes (2C 01), and kind 0 fills the text with zero bytes,
    // which must not end it early.
    const std::string text(300, static_cast<char>(kind));
    const std::string bytes = encodeFrame(kind, text);
    EXPECT_EQ(bytes.size(), 5 + text.size());
    FrameDecoder decoder;
    decoder.append(bytes.data(), bytes.size());
    const std::optional<Frame> frame = decoder.next();
    ASSERT_TRUE(frame.has_value()) << eventKindName(kind);
    EXPECT_EQ(encodeFrame(frame->kind, frame->text), bytes);
  }
}

TEST(EventKindName, NamesEveryKindAndNoOther) {
  EXPECT_STREQ(eventKindName(EventKind::out), "out");
  EXPECT_STREQ(eventKindName(EventKind::call), "call");
  EXPECT_STREQ(eventKindName(static_cast<EventKind>(kKindCount)), "unknown");
}

}  // namespace
}  // namespace jeq::host
