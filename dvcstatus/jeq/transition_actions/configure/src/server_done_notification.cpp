// ServerDoneNotification. See server_done_notification.h.
#include "server_done_notification.h"

namespace qel::dvcprx::jeq {

void ServerDoneNotification::serverDone() {
  int state = reportState_.load(std::memory_order_acquire);
  while (state != kDisarmed &&
         !reportState_.compare_exchange_weak(state, kReported, std::memory_order_acq_rel)) {
  }
  if (state == kDisarmed) {
    throw std::bad_function_call();
  }
  if (!callback) {
    throw std::bad_function_call();
  }
  // The callback may clear `callback`, destroying itself; nothing of the
  // notification is touched after it returns.
  callback();
}

void ServerDoneNotification::disarmUnreported() {
  int expected = kUnreported;
  if (!reportState_.compare_exchange_strong(expected, kDisarmed, std::memory_order_acq_rel)) {
    return;
  }
  callback = nullptr;
}

ServerDoneNotification::~ServerDoneNotification() = default;

}  // namespace qel::dvcprx::jeq
