// ServerDoneNotification. See server_done_notification.h.
#include "server_done_notification.h"

namespace qel::dvcprx::jeq {

void ServerDoneNotification::serverDone() {
  if (!callback) {
    throw std::bad_function_call();
  }
  // The callback may clear `callback`, destroying itself; nothing of the
  // notification is touched after it returns.
  callback();
}

ServerDoneNotification::~ServerDoneNotification() = default;

}  // namespace qel::dvcprx::jeq
