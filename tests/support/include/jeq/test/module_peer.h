// ModulePeer: read access to the module's private state for tests, fuzzers
// and benchmarks. Production code never includes this header.
//
// AConfigureActionClient and ConfigureActionModule name ModulePeer a friend;
// the peer only reads, and adds nothing to either class's layout.
//
// Threads: each call reads one member once; `configured` with acquire
// ordering, the pointers without synchronisation, so the caller keeps
// initialize, close and the module's lifecycle steps apart from the read.
#ifndef JEQ_TEST_MODULE_PEER_H
#define JEQ_TEST_MODULE_PEER_H

#include <atomic>
#include <memory>

#include "configure_action.h"
#include "configure_action_module.h"
#include "qel/iface/ao/IActiveObject.h"

namespace qel::dvcprx::jeq {

class ModulePeer {
 public:
  // True once a configure report has set the mark and no stop report has
  // cleared it.
  [[nodiscard]] static bool isConfigured(const AConfigureActionClient& client) {
    return client.configured.load(std::memory_order_acquire);
  }

  // True between a successful initialize and close.
  [[nodiscard]] static bool hasActionServer(const AConfigureActionClient& client) {
    return client.actionServer != nullptr;
  }

  // True between a successful connect in initialize and close.
  [[nodiscard]] static bool hasEngineInfo(const AConfigureActionClient& client) {
    return client.engineInfo != nullptr;
  }

  // The client's active object; never null for a constructed client.
  [[nodiscard]] static const std::shared_ptr<qel::iface::ao::IActiveObject>& activeObject(
      const AConfigureActionClient& client) {
    return client.service.activeObject;
  }

  // The module's current client, or nullptr.
  [[nodiscard]] static const std::shared_ptr<AConfigureActionClient>& client(
      const ConfigureActionModule& module) {
    return module.client;
  }
};

}  // namespace qel::dvcprx::jeq

#endif  // JEQ_TEST_MODULE_PEER_H
