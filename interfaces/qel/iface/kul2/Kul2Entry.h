// The entry point that every module library exports.
//
// A host loads a module library, looks up the undecorated symbol
// "GetKul2Module" and calls it with the name of the module it wants. The
// library answers with the framework's handle for that name (see
// Module::GetModule), or nullptr if no module of that name is known.
#ifndef QEL_IFACE_KUL2_KUL2ENTRY_H
#define QEL_IFACE_KUL2_KUL2ENTRY_H

#include <string>

namespace qel::iface::kul2 {
struct IModule;
}  // namespace qel::iface::kul2

// Fixed by the platform: the name, C linkage and the signature.
extern "C" qel::iface::kul2::IModule* GetKul2Module(const std::string& name);

namespace qel::iface::kul2 {
// The type of the exported entry point, for a host that resolves it at run
// time.
using GetKul2ModuleFunction = IModule* (*)(const std::string& name);
// The symbol name under which a module library exports its entry point.
inline constexpr const char* kGetKul2ModuleSymbol = "GetKul2Module";
}  // namespace qel::iface::kul2

#endif  // QEL_IFACE_KUL2_KUL2ENTRY_H
