// IActionServer, with queries before start() and stop(), both of which
// answer a request number.
#ifndef PORTABILITY_QEL_IFACE_EII_IACTIONSERVER_H
#define PORTABILITY_QEL_IFACE_EII_IACTIONSERVER_H

#include <memory>

#include "qel/iface/IReference.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace qel::iface::eii {

struct IActionServer : qel::iface::IReference {
  ~IActionServer() override = default;

  virtual bool isBusy() const = 0;
  virtual int lastError() const = 0;

  virtual long start(std::shared_ptr<IServerDoneNotification> notification) = 0;
  virtual long stop(std::shared_ptr<IServerDoneNotification> notification) = 0;
};

}  // namespace qel::iface::eii

#endif  // PORTABILITY_QEL_IFACE_EII_IACTIONSERVER_H
