// What a platform library exports of the interfaces in interfaces/: the
// classes whose members the platform defines, and the trace functions. The
// interface headers are the controller's and carry no visibility of their
// own, so these declarations give it to them; the build includes this header
// ahead of every platform source (platform/CMakeLists.txt), before any
// interface header has declared these names.
//
// Everything else a library defines, of the interfaces or of its own, is
// hidden; the host-side API is marked where it is declared
// (qel/platform/api.h).
#ifndef QEL_PLATFORM_SRC_COMMON_SDK_EXPORTS_H
#define QEL_PLATFORM_SRC_COMMON_SDK_EXPORTS_H

#include "qel/platform/api.h"

namespace qel::iface::kul2 {
class QEL_PLATFORM_API Module;
}  // namespace qel::iface::kul2

namespace qel::dvcprx::jeq {
class QEL_PLATFORM_API Connector;
}  // namespace qel::dvcprx::jeq

namespace qel::iface::eii {
struct QEL_PLATFORM_API IEngineInformationInterface;
}  // namespace qel::iface::eii

namespace qel::iface::ao {
struct QEL_PLATFORM_API IObjectFactory;
}  // namespace qel::iface::ao

// The trace header declares C functions alone and includes nothing, so the
// pragma reaches its three declarations and nothing else.
#pragma GCC visibility push(default)
#include "trace/dus_trc.h"
#pragma GCC visibility pop

#endif  // QEL_PLATFORM_SRC_COMMON_SDK_EXPORTS_H
