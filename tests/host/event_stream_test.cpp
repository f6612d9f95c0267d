// The event stream's framing: frames cut anywhere by the socket come out
// whole and in order, and a stream that no worker writes is refused before
// anything of it is used.
#include "common/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace jeq::host {
namespace {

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
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    FrameDecoder decoder;
    std::vector<std::pair<EventKind, std::string>> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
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
  bad[0] = static_cast<char>(0xEE);
  unknownKind.append(bad.data(), bad.size());
  EXPECT_FALSE(unknownKind.next().has_value());
  EXPECT_TRUE(unknownKind.broken());

  FrameDecoder hugeLength;
  const std::string huge = std::string(1, static_cast<char>(EventKind::out)) + "\xFF\xFF\xFF\x7F";
  hugeLength.append(huge.data(), huge.size());
  EXPECT_FALSE(hugeLength.next().has_value());
  EXPECT_TRUE(hugeLength.broken()) << "a length past the limit was waited for";
}

}  // namespace
}  // namespace jeq::host
