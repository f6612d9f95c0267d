// Fuzzer of the supervisor's reading of a worker's event stream: the frame
// decoder, fed the bytes in arbitrary chunks as a socket cuts them, and the
// supervisor's judgement of every record that comes out (RecordCheck, and
// the JSON of outcome and timeline records).
//
// Input: one byte whose low four bits are n, then n chunk sizes of one byte
// each (a byte b is b + 1 bytes; the sizes are used in turn, over and over;
// n = 0 appends the whole stream at once), then the stream's bytes.
//
// What must hold for every input: nothing throws or crashes (an exception is
// an abort here); no allocation exceeds the fuzz test's -malloc_limit_mb;
// every frame is of a kind in the table and within the cap; the frames
// re-encode to exactly the bytes they came from; what is left over is the
// unfinished frame or the header that broke the stream; and a stream cut
// into chunks decodes as it does whole.
//
// Everything runs on libFuzzer's thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/cycle_outcome.h"
#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"
#include "common/timeline.h"
#include "require.h"
#include "supervisor/record_check.h"

namespace jeq::host {
namespace {

using jeq::fuzz::require;

constexpr std::size_t kHeaderSize = 5;
constexpr EventKind kAllKinds[] = {
#define JEQ_EVENT(name, what) EventKind::name,
#include "common/event_kinds.def"
};
constexpr std::size_t kKinds = std::size(kAllKinds);

// What the supervisor does with one record, as far as it reads it: judged by
// the check until the first record it does not believe, and the JSON of
// outcome and timeline records parsed (each never throws).
class Judge {
 public:
  void take(const Frame& frame) {
    if (!believed_) {
      return;
    }
    believed_ = !check_.take(frame, false).has_value();
    if (frame.kind == EventKind::outcome) {
      const std::optional<StatedOutcome> stated = parseOutcome(frame.text);
      require(!stated || (stated->exitCode >= 0 && stated->exitCode <= 2),
              "an outcome's exit code outside 0..2 was believed");
    } else if (frame.kind == EventKind::timeline) {
      const std::optional<std::string> event = reencodedTraceEvent(frame.text);
      require(!event || reencodedTraceEvent(*event) == event,
              "a re-encoded trace event does not re-encode to itself");
    }
  }

 private:
  const Options options_{};
  const Scenario scenario_ = builtInScenario();
  RecordCheck check_{options_, scenario_};
  bool believed_ = true;
};

struct Decoded {
  std::string reencoded;
  std::size_t frames = 0;
  bool broken = false;
};

// Feeds `stream` to `decoder` in the chunks `sizes` names, in turn.
Decoded decode(FrameDecoder& decoder, std::string_view stream, std::string_view sizes,
               Judge* judge) {
  Decoded decoded;
  std::size_t at = 0;
  std::size_t turn = 0;
  do {
    const std::size_t chunk =
        sizes.empty() ? stream.size()
                      : static_cast<unsigned char>(sizes[turn++ % sizes.size()]) + std::size_t{1};
    const std::size_t taken = std::min(chunk, stream.size() - at);
    decoder.append(stream.data() + at, taken);
    at += taken;
    while (const std::optional<Frame> frame = decoder.next()) {
      require(static_cast<std::size_t>(frame->kind) < kKinds &&
                  std::string_view(eventKindName(frame->kind)) != "unknown",
              "a frame of no kind came out");
      require(frame->text.size() <= FrameDecoder::kMaxPayload, "a frame past the cap came out");
      decoded.reencoded += encodeFrame(frame->kind, frame->text);
      ++decoded.frames;
      if (judge != nullptr) {
        judge->take(*frame);
      }
    }
    require(decoder.pendingBytes() == at - decoded.reencoded.size(),
            "the pending bytes are not what was appended and not decoded");
  } while (at < stream.size() && !decoder.broken());
  decoded.broken = decoder.broken();
  return decoded;
}

// The whole size the header at the start of `rest` announces.
std::size_t announced(std::string_view rest) {
  std::size_t size = 0;
  for (std::size_t i = 4; i >= 1; --i) {
    size = size << 8 | static_cast<unsigned char>(rest[i]);
  }
  return size;
}

}  // namespace
}  // namespace jeq::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jeq::host;
  using jeq::fuzz::require;
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t chunks = std::min<std::size_t>(input[0] & 0x0F, size - 1);
  const std::string_view sizes = input.substr(1, chunks);
  const std::string_view stream = input.substr(1 + chunks);

  FrameDecoder decoder;
  Judge judge;
  const Decoded cut = decode(decoder, stream, sizes, &judge);
  require(stream.substr(0, cut.reencoded.size()) == cut.reencoded,
          "the frames do not re-encode to the bytes they came from");
  const std::string_view rest = stream.substr(cut.reencoded.size());
  if (cut.broken) {
    require(!decoder.brokenBy().empty(), "a broken stream without its reason");
    require(rest.size() >= kHeaderSize, "a stream broken before its header came");
    require(static_cast<unsigned char>(rest[0]) >= kKinds ||
                announced(rest) > FrameDecoder::kMaxPayload,
            "a stream broken by a header a worker writes");
    require(!decoder.next(), "a broken stream went on");
  } else {
    require(decoder.pending() == !rest.empty(), "pending() disagrees with what is left");
    require(decoder.pendingFrameSize() ==
                (rest.size() < kHeaderSize ? 0 : kHeaderSize + announced(rest)),
            "the pending frame's size is not what its header says");
    require(rest.size() < kHeaderSize || rest.size() < decoder.pendingFrameSize(),
            "a whole frame was left undecoded");
  }

  FrameDecoder whole;
  const Decoded once = decode(whole, stream, {}, nullptr);
  require(once.reencoded == cut.reencoded && once.broken == cut.broken,
          "the stream in chunks decodes otherwise than whole");
  return 0;
}
