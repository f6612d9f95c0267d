// ServerDoneNotification: the object through which the action server reports
// that one start or stop request is done.
//
// Created only by std::make_shared<ServerDoneNotification>(). Its creator
// installs `callback` before handing the notification to the server; the
// callback holds a shared reference to the notification and so keeps it
// alive until the callback clears `callback` as its last step. The server
// holds its own reference until its serverDone() call has returned.
#ifndef DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
#define DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H

#include <functional>
#include <memory>

#include "qel/iface/eii/IServerDoneNotification.h"

namespace qel::dvcprx::jeq {

struct ServerDoneNotification : qel::iface::eii::IServerDoneNotification,
                                std::enable_shared_from_this<ServerDoneNotification> {
  // Runs `callback` on the calling (reporting) thread; throws
  // std::bad_function_call when it is empty (a spent notification).
  void serverDone() override;
  ~ServerDoneNotification() override;

  // Empty in a new notification; set by the creator, cleared by the callback
  // itself at the end of its run. Not synchronised: the server reports once.
  std::function<void()> callback;
};

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
