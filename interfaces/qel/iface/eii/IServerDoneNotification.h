// IServerDoneNotification: how an action server reports that a request is
// done. Implemented by the requester, held by the action server.
//
// The server calls serverDone() once per request, on a thread of its choice
// (possibly inside the call that made the request), and keeps its reference
// to the notification until serverDone() has returned.
#ifndef QEL_IFACE_EII_ISERVERDONENOTIFICATION_H
#define QEL_IFACE_EII_ISERVERDONENOTIFICATION_H

namespace qel::iface::eii {

// Fixed by the platform: no base (not IReference); serverDone, then the destructor, in slot order.
struct IServerDoneNotification {
  // The request that this notification belongs to is done.
  virtual void serverDone() = 0;
  virtual ~IServerDoneNotification() = default;
};

}  // namespace qel::iface::eii

#endif  // QEL_IFACE_EII_ISERVERDONENOTIFICATION_H
