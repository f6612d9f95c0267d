// The event stream: what a cycle's worker tells the supervisor, as it
// happens, in framed records over a stream socket (and the supervisor's one
// request back, the interrupt).
//
// A frame is one byte of EventKind, the payload's length as four bytes
// (least significant first) and the payload. EventSink is where the parts of
// a cycle send their events: SocketEventSink in a worker, the run's report
// itself in a run without a worker (--in-process).
//
// Thread safety: EventSink::send may be called from any thread;
// SocketEventSink writes each frame whole under its mutex. FrameDecoder is
// used by one thread.
#ifndef JEQ_HOST_COMMON_EVENT_STREAM_H
#define JEQ_HOST_COMMON_EVENT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace jeq::host {

enum class EventKind : std::uint8_t {
#define JEQ_EVENT(name, what) name,
#include "common/event_kinds.def"
};

// The kind's name, e.g. "transition"; "unknown" for a byte that is none.
const char* eventKindName(EventKind kind);

class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  virtual ~EventSink() = default;

  virtual void send(EventKind kind, std::string_view text) = 0;
};

// The status a worker ends with when its socket can no longer be written, so
// that the supervisor never takes the host's own exit for the module's.
inline constexpr int kLostSocketStatus = 125;

// Sends frames on a connected stream socket that it does not own.
class SocketEventSink : public EventSink {
 public:
  explicit SocketEventSink(int socket) : socket_(socket) {}

  // A frame that cannot be written (the supervisor is gone, or the module
  // closed or shut down the socket) ends the process at once with
  // kLostSocketStatus: nobody is left to report to.
  void send(EventKind kind, std::string_view text) override;

 private:
  const int socket_;
  // Held while one frame is written.
  std::mutex mutex_;
};

// The frame of `kind` and `text`, as written.
std::string encodeFrame(EventKind kind, std::string_view text);

struct Frame {
  EventKind kind = EventKind::out;
  std::string text;
};

// Cuts the bytes read from a stream into frames.
class FrameDecoder {
 public:
  // A payload longer than this is a broken stream.
  static constexpr std::size_t kMaxPayload = std::size_t{64} << 20;

  void append(const char* bytes, std::size_t size) { buffer_.append(bytes, size); }

  // The next whole frame, or nothing until more bytes come. Sets broken()
  // on a kind or a length that no worker writes.
  std::optional<Frame> next();

  [[nodiscard]] bool broken() const { return broken_; }
  // Whether bytes of an unfinished frame are left.
  [[nodiscard]] bool pending() const { return start_ < buffer_.size(); }
  // The bytes of the unfinished frame that came, and the frame's whole size
  // as its header announces it (0 while the header itself is unfinished).
  [[nodiscard]] std::size_t pendingBytes() const { return buffer_.size() - start_; }
  [[nodiscard]] std::size_t pendingFrameSize() const;
  // What made the stream broken, e.g. "a record of unknown kind 200".
  [[nodiscard]] const std::string& brokenBy() const { return brokenBy_; }

 private:
  std::string buffer_;
  // Where the next frame begins in buffer_.
  std::size_t start_ = 0;
  bool broken_ = false;
  std::string brokenBy_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_EVENT_STREAM_H
