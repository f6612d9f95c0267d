// Host-side API of the transition-action connector stand-in.
//
// The host installs the transition-action server that
// Connector::getTransitionActionServer() returns. Safe from any thread; the
// connector keeps a shared reference to the installed server until it is
// replaced or cleared.
#ifndef QEL_PLATFORM_CONNECTOR_H
#define QEL_PLATFORM_CONNECTOR_H

#include <memory>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/platform/api.h"

namespace qel::platform {

// Installs `server`; nullptr clears it, after which the connector throws
// std::runtime_error until another server is installed.
QEL_PLATFORM_API void setTransitionActionServer(
    std::shared_ptr<qel::dvcprx::jeq::ITransitionActionServer> server);

// The installed server, or nullptr.
QEL_PLATFORM_API std::shared_ptr<qel::dvcprx::jeq::ITransitionActionServer>
transitionActionServer();

// How many times Connector::getTransitionActionServer() was called.
QEL_PLATFORM_API std::size_t transitionActionServerLookups();

}  // namespace qel::platform

#endif  // QEL_PLATFORM_CONNECTOR_H
