// ConfigureActionModule: the module "JEQ_TA_CONFIGURE Module".
//
// The library holds exactly one instance, with static storage duration. Its
// connect step creates, initialises and registers an AConfigureActionClient;
// its disconnect step unregisters, closes and releases it. Every other
// lifecycle operation is the base's.
//
// Threads: the framework runs one lifecycle operation at a time; the module
// takes no lock and relies on that.
#ifndef DVCSTATUS_JEQ_CONFIGURE_ACTION_MODULE_H
#define DVCSTATUS_JEQ_CONFIGURE_ACTION_MODULE_H

#include <memory>

#include "configure_action.h"
#include "qel/iface/kul2/Module.h"

namespace qel::dvcprx::jeq {

// Fixed by the framework: the name, and public Module as the only base.
class ConfigureActionModule : public qel::iface::kul2::Module {
 public:
  // Fixed by the framework: the name under which the module is known.
  static constexpr const char* kName = "JEQ_TA_CONFIGURE Module";

  ConfigureActionModule();
  // Releases a client still held, without unregistering or closing it.
  ~ConfigureActionModule() override;

  void connectModule() override;
  void disconnectModule() override;

 private:
  friend class ModulePeer;  // Test seam: read-only access for jeq/test/module_peer.h.

  // Fixed by the framework: the name.
  // Set by connectModule, emptied by disconnectModule; framework's thread.
  std::shared_ptr<AConfigureActionClient> client;
};

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_CONFIGURE_ACTION_MODULE_H
