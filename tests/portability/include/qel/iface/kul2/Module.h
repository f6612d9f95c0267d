// Module as another framework may declare it: state of its own in the base
// (name, step and a registration token), a query before the lifecycle
// operations, and confirmations that answer whether they were accepted.
#ifndef PORTABILITY_QEL_IFACE_KUL2_MODULE_H
#define PORTABILITY_QEL_IFACE_KUL2_MODULE_H

#include <atomic>
#include <string>
#include <vector>

namespace qel::iface::kul2 {

struct IModule;

class Module {
 public:
  explicit Module(const std::string& name);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module();

  virtual const std::string& moduleName() const { return name_; }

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

  bool confirmConnectModule();
  bool confirmDisconnectModule();

  static IModule* GetModule(const std::string& name);

 protected:
  // The step the framework runs now; written by the framework only.
  std::atomic<int> currentStep_{0};

 private:
  std::string name_;
  std::vector<std::string> dependencies_;
  void* token_ = nullptr;
};

}  // namespace qel::iface::kul2

#endif  // PORTABILITY_QEL_IFACE_KUL2_MODULE_H
