// Host-side API of the engine-information stand-in.
//
// The host installs the interface that IEngineInformationInterface::Connect()
// returns. Safe from any thread; the stand-in keeps a shared reference to the
// installed interface until it is replaced or cleared.
#ifndef QEL_PLATFORM_ENGINE_INFO_H
#define QEL_PLATFORM_ENGINE_INFO_H

#include <cstddef>
#include <memory>

#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/api.h"

namespace qel::platform {

// Installs `engineInfo`; nullptr clears it, after which Connect() throws
// std::runtime_error until another interface is installed.
QEL_PLATFORM_API void setEngineInformation(
    std::shared_ptr<qel::iface::eii::IEngineInformationInterface> engineInfo);

// The installed interface, or nullptr.
QEL_PLATFORM_API std::shared_ptr<qel::iface::eii::IEngineInformationInterface> engineInformation();

// How many times IEngineInformationInterface::Connect() was called.
QEL_PLATFORM_API std::size_t engineInformationConnects();

}  // namespace qel::platform

#endif  // QEL_PLATFORM_ENGINE_INFO_H
