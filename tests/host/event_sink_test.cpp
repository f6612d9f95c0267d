// SocketEventSink writes each frame whole, even when a frame takes several
// writes and another thread sends meanwhile.
//
// This executable is linked with --wrap=send, so the sink's writes come
// through wrappedSend below: the first write of an armed socket sends half
// of its bytes and is then held until another thread has begun a send of
// its own, which the sink's lock must keep out of the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/event_stream.h"

// The linker's names for the library's send and the one that replaces it.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" ssize_t __real_send(int socket, const void* bytes, std::size_t size, int flags);
extern "C" ssize_t __wrap_send(int socket, const void* bytes, std::size_t size, int flags);
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace jeq::host {
namespace {

// The hold of one socket's first write; guarded by mutex.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  int socket = -1;
  bool armed = false;
  // The first write sent its half and waits.
  bool held = false;
  // The second thread is about to send.
  bool secondSending = false;
  // A write of the armed socket began while the first was held.
  bool entered = false;
};
Hold hold;

// How long the held write waits for a second write that the sink's lock
// should keep out: long enough that a thread about to call send gets there
// on a loaded machine.
constexpr std::chrono::seconds kHeldFor{1};

}  // namespace
}  // namespace jeq::host

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" ssize_t __wrap_send(int socket, const void* bytes, std::size_t size, int flags) {
  using jeq::host::hold;
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (socket != hold.socket || !hold.armed) {
    if (socket == hold.socket && hold.held) {
      hold.entered = true;
      hold.changed.notify_all();
    }
    lock.unlock();
    return __real_send(socket, bytes, size, flags);
  }
  hold.armed = false;
  lock.unlock();
  const ssize_t sent = __real_send(socket, bytes, size / 2, flags);
  lock.lock();
  hold.held = true;
  hold.changed.notify_all();
  hold.changed.wait(lock, [] { return hold.secondSending; });
  hold.changed.wait_for(lock, jeq::host::kHeldFor, [] { return hold.entered; });
  hold.held = false;
  return sent;
}

namespace jeq::host {
namespace {

TEST(SocketEventSink, AFrameSplitAcrossWritesIsNotInterleaved) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  {
    const std::lock_guard<std::mutex> lock(hold.mutex);
    hold.socket = sockets[0];
    hold.armed = true;
  }
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(sockets[1], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });

  SocketEventSink sink(sockets[0]);
  const std::string large(1 << 20, 'a');
  const std::string small = "from the second thread";
  std::thread first([&] { sink.send(EventKind::timeline, large); });
  std::unique_lock<std::mutex> lock(hold.mutex);
  hold.changed.wait(lock, [] { return hold.held; });
  std::thread second([&] {
    {
      const std::lock_guard<std::mutex> announced(hold.mutex);
      hold.secondSending = true;
      hold.changed.notify_all();
    }
    sink.send(EventKind::out, small);
  });
  lock.unlock();
  first.join();
  second.join();
  ::shutdown(sockets[0], SHUT_WR);
  reader.join();
  ::close(sockets[0]);
  ::close(sockets[1]);

  FrameDecoder decoder;
  decoder.append(received.data(), received.size());
  std::vector<std::pair<EventKind, std::string>> frames;
  while (const std::optional<Frame> frame = decoder.next()) {
    frames.emplace_back(frame->kind, frame->text);
  }
  EXPECT_FALSE(decoder.broken()) << decoder.brokenBy();
  EXPECT_FALSE(decoder.pending());
  const std::vector<std::pair<EventKind, std::string>> sent{{EventKind::timeline, large},
                                                            {EventKind::out, small}};
  EXPECT_TRUE(frames == sent) << frames.size() << " frames";
}

}  // namespace
}  // namespace jeq::host
