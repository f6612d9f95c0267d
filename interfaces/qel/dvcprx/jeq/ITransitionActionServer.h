// ITransitionActionServer: the server that tells registered clients of engine
// state transitions and asks them to perform their actions.
#ifndef QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H
#define QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H

#include <memory>

#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "qel/iface/IReference.h"

namespace qel::dvcprx::jeq {

// Fixed by the platform: registerClient, then unregisterClient, next to each other in slot order.
struct ITransitionActionServer : qel::iface::IReference {
  ~ITransitionActionServer() override = default;

  // From this call on, the server may call the client's operations on threads
  // of its own, and may keep the reference it received.
  virtual void registerClient(std::shared_ptr<ITransitionActionClient> client) = 0;

  // Once this has returned, the server starts no further call on `client`.
  virtual void unregisterClient(std::shared_ptr<ITransitionActionClient> client) = 0;
};

// The transition-action connector: the way to reach the server.
// Fixed by the platform: the class, and its static getTransitionActionServer.
class Connector {
 public:
  // The transition-action server of this process. Throws if none is
  // available.
  static std::shared_ptr<ITransitionActionServer> getTransitionActionServer();
};

}  // namespace qel::dvcprx::jeq

#endif  // QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H
