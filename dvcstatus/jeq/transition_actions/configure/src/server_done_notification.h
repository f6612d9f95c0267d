// ServerDoneNotification: the object through which the action server reports
// that one start or stop request is done.
//
// Created only by std::make_shared<ServerDoneNotification>(). Its creator
// installs `callback` before handing the notification to the server; the
// callback holds a shared reference to the notification and so keeps it
// alive until the callback clears `callback` as its last step. The server
// holds its own reference until its serverDone() call has returned.
//
// A report claims the notification for the whole of its run: one
// compare-and-swap on `claim_` takes it from unreported (or failed) to
// claimed, and only the report holding the claim touches `callback`. A report
// that finds the notification claimed (another report is running, or one ran
// to its end and the notification is spent) or disarmed throws
// std::bad_function_call and changes nothing. A callback that throws leaves
// `callback` armed; its report then moves the claim to failed, from which the
// server may report again.
//
// A request call (start or stop) that throws may or may not have reported
// the notification already, on any thread. disarmUnreported() lets the
// creator break the callback's hold on the notification only if no report
// has begun: it moves the claim from unreported to disarmed, so a report
// racing with it either runs the whole callback or is refused.
//
// Memory ordering: a claim is taken with acquire and given back (to failed)
// with release, so a report that claims sees every write of the creator and
// of a failed report before it. Once a report's callback has returned, the
// report touches nothing of the notification: the callback may have given
// up the module's last reference.
#ifndef DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
#define DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H

#include <atomic>
#include <functional>
#include <memory>

#include "qel/iface/eii/IServerDoneNotification.h"

namespace qel::dvcprx::jeq {

// Fixed by the framework: a struct, and both bases, though nothing calls shared_from_this.
struct ServerDoneNotification : qel::iface::eii::IServerDoneNotification,
                                std::enable_shared_from_this<ServerDoneNotification> {
  // Claims the notification and runs `callback` on the calling (reporting)
  // thread. Throws std::bad_function_call, changing nothing, when another
  // report runs, the notification is spent or disarmed, or `callback` is
  // empty. Passes on what the callback throws, leaving it armed.
  void serverDone() override;
  ~ServerDoneNotification() override;

  // Clears `callback` unless a report has begun. For the creator, after its
  // request call threw.
  void disarmUnreported();

  // Fixed by the framework: the name and std::function.
  // Empty in a new notification; set by the creator, cleared by the callback
  // itself at the end of its run, or by disarmUnreported(). Written by one
  // thread at a time: the creator before the request, then whoever holds the
  // claim in `claim_`. A callback that returns normally must have cleared
  // itself.
  std::function<void()> callback;

 private:
  enum Claim : int {
    // No report has begun; a report or the disarm may claim it.
    kUnreported,
    // A report holds the callback, or ran it to its end (the notification is
    // then spent). Final unless the running callback throws.
    kClaimed,
    // The last report's callback threw and left itself armed; a report may
    // claim it again.
    kFailed,
    // The creator disarmed it before any report. Final.
    kDisarmed,
  };
  // Leaves kUnreported or kFailed only by compare-and-swap (a report or the
  // disarm). Leaves kClaimed only by a store of the report that holds the
  // claim, which no other thread can take from it.
  std::atomic<int> claim_{kUnreported};
};

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_SERVER_DONE_NOTIFICATION_H
