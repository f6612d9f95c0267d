// IEngineInformationInterface, with further engine queries before
// getActionServer(), and a destructor declared first.
#ifndef PORTABILITY_QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H
#define PORTABILITY_QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H

#include <memory>
#include <string>
#include <vector>

#include "qel/iface/eii/IActionServer.h"

namespace qel::iface::eii {

struct IEngineInformationInterface {
  virtual ~IEngineInformationInterface() = default;

  static std::shared_ptr<IEngineInformationInterface> Connect();

  virtual std::string engineModel() = 0;
  virtual std::vector<std::string> actionServerNames() = 0;
  virtual std::shared_ptr<IActionServer> getActionServer(const std::string& name) = 0;
};

}  // namespace qel::iface::eii

#endif  // PORTABILITY_QEL_IFACE_EII_IENGINEINFORMATIONINTERFACE_H
