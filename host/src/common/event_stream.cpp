/*
 * Packs records into frames (a kind byte, a four-byte little-endian size, the text), writes them
 * to a socket and cuts them back out of a buffer. A caller repeats next() until it answers
 * nothing, which means that more bytes are needed or that a header broke the stream.
 */
#include "common/event_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace jeq::host {
namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr EventKind kAllKinds[] = {
#define JEQ_EVENT(name, what) EventKind::name,
#include "common/event_kinds.def"
};
constexpr std::size_t kKinds = std::size(kAllKinds);

}  // namespace

const char* eventKindName(EventKind kind) {
  switch (kind) {
#define JEQ_EVENT(name, what) \
  case EventKind::name:       \
    return #name;
#include "common/event_kinds.def"
  }
  return "unknown";
}

std::string encodeFrame(EventKind kind, std::string_view text) {
  std::string frame(kHeaderSize, '\0');
  frame[0] = static_cast<char>(kind);
  const auto size = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < 4; ++i) {
    frame[1 + i] = static_cast<char>((size >> (8 * i)) & 0xFFU);
  }
  frame.append(text);
  return frame;
}

void SocketEventSink::send(EventKind kind, std::string_view text) {
  const std::string frame = encodeFrame(kind, text);
  // Held for the whole loop: a frame may take several sends, and another thread's bytes between
  // them would garble the stream.
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t written = 0;
  while (written < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE.
    const ssize_t n = ::send(socket_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::_Exit(kLostSocketStatus);
    }
    written += static_cast<std::size_t>(n);
  }
}

std::optional<Frame> FrameDecoder::next() {
  if (broken_ || buffer_.size() - start_ < kHeaderSize) {
    return std::nullopt;
  }
  const auto byte = [this](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[start_ + i]));
  };
  if (byte(0) >= kKinds) {
    broken_ = true;
    brokenBy_ = "a record of unknown kind " + std::to_string(byte(0));
    return std::nullopt;
  }
  const std::size_t size = byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
  // Checked before the payload has come, so an oversized header breaks the stream without its
  // bytes being waited for.
  if (size > kMaxPayload) {
    broken_ = true;
    brokenBy_ = "a record of " + std::to_string(size) + " bytes, past the " +
                std::to_string(kMaxPayload >> 20) + " MiB a record may hold";
    return std::nullopt;
  }
  if (buffer_.size() - start_ - kHeaderSize < size) {
    return std::nullopt;
  }
  Frame frame{static_cast<EventKind>(byte(0)), buffer_.substr(start_ + kHeaderSize, size)};
  start_ += kHeaderSize + size;
  // Bytes already read go only when they are all of the buffer or over half of it, which spares a
  // shift per small frame: of 100 bytes, start_ at 50 stays, at 51 erases.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

std::size_t FrameDecoder::pendingFrameSize() const {
  if (pendingBytes() < kHeaderSize) {
    return 0;
  }
  // Goes from the highest size byte down: size bytes 0, 1, 0, 0 give 256.
  std::size_t size = 0;
  for (std::size_t i = 4; i >= 1; --i) {
    size = size << 8 | static_cast<unsigned char>(buffer_[start_ + i]);
  }
  return kHeaderSize + size;
}

}  // namespace jeq::host
