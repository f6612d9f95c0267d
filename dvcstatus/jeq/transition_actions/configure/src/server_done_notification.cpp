// ServerDoneNotification. See server_done_notification.h.
#include "server_done_notification.h"

namespace qel::dvcprx::jeq {

void ServerDoneNotification::serverDone() {
  int from = claim_.load(std::memory_order_relaxed);
  do {
    if (from != kUnreported && from != kFailed) {
      throw std::bad_function_call();
    }
  } while (!claim_.compare_exchange_weak(from, kClaimed, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  if (!callback) {
    claim_.store(from, std::memory_order_release);
    throw std::bad_function_call();
  }
  try {
    // The callback may clear `callback`, destroying itself; nothing of the
    // notification is touched after it returns.
    callback();
  } catch (...) {
    // A callback that throws has not cleared itself, so it still holds the
    // notification.
    claim_.store(kFailed, std::memory_order_release);
    throw;
  }
}

void ServerDoneNotification::disarmUnreported() {
  int expected = kUnreported;
  if (!claim_.compare_exchange_strong(expected, kDisarmed, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return;
  }
  callback = nullptr;
}

ServerDoneNotification::~ServerDoneNotification() = default;

}  // namespace qel::dvcprx::jeq
