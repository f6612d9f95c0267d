// The transition-action connector stand-in: hands out the server that the
// host installed.
//
// The installed server and the lookup count live in a state object that is
// created on first use and never destroyed, so that a module may look the
// server up from its static destruction.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/platform/connector.h"

namespace qel::platform {
namespace {

using qel::dvcprx::jeq::ITransitionActionServer;

struct ConnectorState {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::shared_ptr<ITransitionActionServer> server;
  std::atomic<std::size_t> lookups{0};
};

ConnectorState& connectorState() {
  static auto* state = new ConnectorState;
  return *state;
}

}  // namespace

void setTransitionActionServer(std::shared_ptr<ITransitionActionServer> server) {
  ConnectorState& state = connectorState();
  // Released after the lock: its destructor may call back in.
  std::shared_ptr<ITransitionActionServer> previous;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::exchange(state.server, std::move(server));
  }
}

std::shared_ptr<ITransitionActionServer> transitionActionServer() {
  ConnectorState& state = connectorState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.server;
}

std::size_t transitionActionServerLookups() {
  return connectorState().lookups.load(std::memory_order_relaxed);
}

}  // namespace qel::platform

namespace qel::dvcprx::jeq {

std::shared_ptr<ITransitionActionServer> Connector::getTransitionActionServer() {
  qel::platform::connectorState().lookups.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<ITransitionActionServer> server = qel::platform::transitionActionServer();
  if (!server) {
    throw std::runtime_error(
        "no transition-action server is installed; the host must call "
        "qel::platform::setTransitionActionServer first");
  }
  return server;
}

}  // namespace qel::dvcprx::jeq
