// IActionServer: the server of one engine action.
//
// Each start or stop request is reported done through the notification it
// carries: serverDone() is called once, on a thread of the server's choice,
// possibly from inside start() or stop() on the caller's own thread, and the
// server keeps its reference to the notification until that call returns.
#ifndef QEL_IFACE_EII_IACTIONSERVER_H
#define QEL_IFACE_EII_IACTIONSERVER_H

#include <memory>

#include "qel/iface/IReference.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace qel::iface::eii {

// Fixed by the platform: start, then stop, next to each other in slot order.
struct IActionServer : qel::iface::IReference {
  ~IActionServer() override = default;

  // Starts the action; `notification` is reported when it is done.
  virtual void start(std::shared_ptr<IServerDoneNotification> notification) = 0;

  // Stops the action; `notification` is reported when it is done.
  virtual void stop(std::shared_ptr<IServerDoneNotification> notification) = 0;
};

}  // namespace qel::iface::eii

#endif  // QEL_IFACE_EII_IACTIONSERVER_H
