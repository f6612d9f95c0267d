// The engine-information stand-in: hands out the interface that the host
// installed.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/installed_slot.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/engine_info.h"

namespace qel::platform {
namespace {

using qel::iface::eii::IEngineInformationInterface;

// Never destroyed: a module may connect from its static destruction.
InstalledSlot<IEngineInformationInterface>& engineInfoSlot() {
  static auto* slot = new InstalledSlot<IEngineInformationInterface>;
  return *slot;
}

}  // namespace

void setEngineInformation(std::shared_ptr<IEngineInformationInterface> engineInfo) {
  engineInfoSlot().install(std::move(engineInfo));
}

std::shared_ptr<IEngineInformationInterface> engineInformation() {
  return engineInfoSlot().installed();
}

std::size_t engineInformationConnects() { return engineInfoSlot().lookUps(); }

}  // namespace qel::platform

namespace qel::iface::eii {

std::shared_ptr<IEngineInformationInterface> IEngineInformationInterface::Connect() {
  return qel::platform::engineInfoSlot().lookUp(
      "no engine-information interface is installed; the host must call "
      "qel::platform::setEngineInformation first");
}

}  // namespace qel::iface::eii
