// ConfigureActionModule. See configure_action_module.h.
#include "configure_action_module.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"

namespace qel::dvcprx::jeq {

namespace {

// The connector's server, or a clear error if it has none to give.
std::shared_ptr<ITransitionActionServer> transitionActionServer(const char* step) {
  std::shared_ptr<ITransitionActionServer> server = Connector::getTransitionActionServer();
  if (server) {
    return server;
  }
  throw std::runtime_error(std::string("ConfigureActionModule::") + step +
                           ": the transition-action connector returned no server; start the "
                           "transition-action server before running this step");
}

}  // namespace

ConfigureActionModule::ConfigureActionModule() : Module(std::string(kName)) {}

ConfigureActionModule::~ConfigureActionModule() { client.reset(); }

void ConfigureActionModule::connectModule() {
  // A separate allocation: notifications that outlive the client keep only
  // its control block, not its memory.
  // NOLINTNEXTLINE(modernize-make-shared)
  std::shared_ptr<AConfigureActionClient> created(new AConfigureActionClient());
  client = std::move(created);
  client->initialize();
  const std::shared_ptr<ITransitionActionServer> server = transitionActionServer("connectModule");
  server->registerClient(client);
  confirmConnectModule();
}

void ConfigureActionModule::disconnectModule() {
  if (!client) {
    confirmDisconnectModule();
    return;
  }
  const std::shared_ptr<ITransitionActionServer> server =
      transitionActionServer("disconnectModule");
  server->unregisterClient(client);
  client->close();
  client.reset();
  confirmDisconnectModule();
}

}  // namespace qel::dvcprx::jeq
