// ServerDoneNotification: the object through which the action server reports
// that one start or stop request is done.
//
// Created only by std::make_shared<ServerDoneNotification>(). Its creator
// installs `callback` before handing the notification to the server; the
// callback holds a shared reference to the notification and so keeps it
// alive until the callback clears `callback` as its last step. The server
// holds its own reference until its serverDone() call has returned.
//
// A request call (start or stop) that throws may or may not have reported
// the notification already, on any thread. disarmUnreported() lets the
// creator break the callback's hold on the notification only if no report
// has begun; once one has, the report owns the callback (a failed report
// leaves it armed for the server to report again). The claim is an atomic
// exchange, so a report racing with the disarm either runs the whole
// callback or finds the notification spent.
#ifndef DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
#define DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H

#include <atomic>
#include <functional>
#include <memory>

#include "qel/iface/eii/IServerDoneNotification.h"

namespace qel::dvcprx::jeq {

struct ServerDoneNotification : qel::iface::eii::IServerDoneNotification,
                                std::enable_shared_from_this<ServerDoneNotification> {
  // Runs `callback` on the calling (reporting) thread; throws
  // std::bad_function_call when it is empty (a spent notification) or was
  // disarmed.
  void serverDone() override;
  ~ServerDoneNotification() override;

  // Clears `callback` unless a report has begun. For the creator, after its
  // request call threw.
  void disarmUnreported();

  // Empty in a new notification; set by the creator, cleared by the callback
  // itself at the end of its run, or by disarmUnreported(). Written by one
  // thread at a time: the creator before the request, then whoever holds the
  // claim in `reportState_`.
  std::function<void()> callback;

 private:
  enum ReportState : int { kUnreported, kReported, kDisarmed };
  // kUnreported until the first serverDone() or disarmUnreported() claims
  // it. Exchanged with acquire-release ordering.
  std::atomic<int> reportState_{kUnreported};
};

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
