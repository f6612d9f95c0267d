// The library's single module instance and its exported entry point.
#include "configure_action_module.h"
#include "qel/iface/kul2/Kul2Entry.h"

namespace {

// Constructed by the library's static initialisation, destroyed by its static
// destruction; the framework reaches it only through Module::GetModule.
// Fixed by the framework: exactly one instance, with static storage duration.
qel::dvcprx::jeq::ConfigureActionModule module;

}  // namespace

// Fixed by the framework: the library's only export, under its undecorated name.
extern "C" __attribute__((visibility("default"))) qel::iface::kul2::IModule* GetKul2Module(
    const std::string& name) {
  return qel::iface::kul2::Module::GetModule(name);
}
