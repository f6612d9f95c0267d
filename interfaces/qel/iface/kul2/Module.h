// Module: the base class of every module that the module framework drives.
//
// A module is an object with static storage duration inside a loadable
// library. Its constructor makes it known to the framework under a name, and
// its destructor (run by the library's static destruction) makes it unknown
// again. The framework finds a module with Module::GetModule and drives it
// through the fourteen lifecycle operations below, one at a time, on a thread
// of the framework's.
//
// A lifecycle step is complete only once it is confirmed. The connect and the
// disconnect steps of a derived module confirm themselves by calling
// confirmConnectModule() or confirmDisconnectModule() from inside the step;
// the base's own lifecycle operations confirm their step themselves.
//
// Module is not copyable: the framework's registration refers to the object.
#ifndef QEL_IFACE_KUL2_MODULE_H
#define QEL_IFACE_KUL2_MODULE_H

#include <memory>
#include <string>

namespace qel::iface::kul2 {

// The framework's handle for a known module. Opaque to modules.
struct IModule;

// The framework's private record of a module (registration and step state).
class ModuleRecord;

// Fixed by the platform: no base; the destructor, then the fourteen operations, in this slot order.
class Module {
 public:
  // Makes this module known to the framework under `name`, so that
  // GetModule(name) finds it. Safe to call from a library's static
  // initialisation.
  explicit Module(const std::string& name);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Makes the module unknown to the framework.
  virtual ~Module();

  // Lifecycle operations, in the framework's order. The base's versions do
  // nothing but confirm their own step.
  virtual void initModule();
  virtual void infraRegisterModule();
  virtual void registerModule();
  virtual void connectModule();
  virtual void recoverInternalModule();
  virtual void recoverSynchronizeModule();
  virtual void recoverCleanupModule();
  virtual void startupExternalModule();
  virtual void prepareModule();
  virtual void startModule();
  virtual void stopModule();
  virtual void infraStopModule();
  virtual void disconnectModule();
  virtual void terminateModule();

  // Tell the framework that the connect or the disconnect step is complete.
  // Accepted only from inside that step.
  void confirmConnectModule();
  void confirmDisconnectModule();

  // The framework's handle for the module known under `name`, or nullptr if
  // no module of that name is known.
  static IModule* GetModule(const std::string& name);

 private:
  // Owned; created by the constructor, destroyed by the destructor.
  std::unique_ptr<ModuleRecord> record_;
};

}  // namespace qel::iface::kul2

#endif  // QEL_IFACE_KUL2_MODULE_H
