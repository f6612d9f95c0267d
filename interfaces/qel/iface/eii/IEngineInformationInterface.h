// IEngineInformationInterface: the engine-information service, through which
// the servers of the engine's actions are found.
#ifndef QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H
#define QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H

#include <memory>
#include <string>

#include "qel/iface/eii/IActionServer.h"

namespace qel::iface::eii {

// Fixed by the platform: getActionServer in the first slot, before the destructor.
struct IEngineInformationInterface {
  // A connection to the engine-information service. Throws if the service
  // is not available.
  static std::shared_ptr<IEngineInformationInterface> Connect();

  // The server of the engine action called `name`.
  virtual std::shared_ptr<IActionServer> getActionServer(const std::string& name) = 0;

  virtual ~IEngineInformationInterface() = default;
};

}  // namespace qel::iface::eii

#endif  // QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H
