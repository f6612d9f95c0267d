// The transition-action connector stand-in: hands out the server that the
// host installed.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/installed_slot.h"
#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/platform/connector.h"

namespace qel::platform {
namespace {

using qel::dvcprx::jeq::ITransitionActionServer;

// Never destroyed: a module may look the server up from its static
// destruction.
InstalledSlot<ITransitionActionServer>& serverSlot() {
  static auto* slot = new InstalledSlot<ITransitionActionServer>;
  return *slot;
}

}  // namespace

void setTransitionActionServer(std::shared_ptr<ITransitionActionServer> server) {
  serverSlot().install(std::move(server));
}

std::shared_ptr<ITransitionActionServer> transitionActionServer() {
  return serverSlot().installed();
}

std::size_t transitionActionServerLookups() { return serverSlot().lookUps(); }

}  // namespace qel::platform

namespace qel::dvcprx::jeq {

std::shared_ptr<ITransitionActionServer> Connector::getTransitionActionServer() {
  return qel::platform::serverSlot().lookUp(
      "no transition-action server is installed; the host must call "
      "qel::platform::setTransitionActionServer first");
}

}  // namespace qel::dvcprx::jeq
