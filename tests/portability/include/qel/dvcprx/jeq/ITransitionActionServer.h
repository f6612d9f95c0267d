// ITransitionActionServer, with queries before registration, a registration
// that answers a client id and a deregistration that answers whether the
// client was known; the connector has a further lookup first.
#ifndef PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H
#define PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H

#include <cstddef>
#include <memory>
#include <string>

#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "qel/iface/IReference.h"

namespace qel::dvcprx::jeq {

struct ITransitionActionServer : qel::iface::IReference {
  ~ITransitionActionServer() override = default;

  virtual std::size_t clientCount() const = 0;
  virtual int currentState() const = 0;

  virtual int registerClient(std::shared_ptr<ITransitionActionClient> client) = 0;
  virtual bool unregisterClient(std::shared_ptr<ITransitionActionClient> client) = 0;
};

class Connector {
 public:
  static std::shared_ptr<ITransitionActionServer> getTransitionActionServer(
      const std::string& instance);
  static std::shared_ptr<ITransitionActionServer> getTransitionActionServer();
};

}  // namespace qel::dvcprx::jeq

#endif  // PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONSERVER_H
