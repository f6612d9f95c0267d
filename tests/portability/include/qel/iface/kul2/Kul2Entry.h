// The module library's entry point, as every framework declares it, with
// the framework's version query beside it.
#ifndef PORTABILITY_QEL_IFACE_KUL2_KUL2ENTRY_H
#define PORTABILITY_QEL_IFACE_KUL2_KUL2ENTRY_H

#include <string>

namespace qel::iface::kul2 {
struct IModule;
}  // namespace qel::iface::kul2

extern "C" int Kul2FrameworkVersion();
extern "C" qel::iface::kul2::IModule* GetKul2Module(const std::string& name);

#endif  // PORTABILITY_QEL_IFACE_KUL2_KUL2ENTRY_H
