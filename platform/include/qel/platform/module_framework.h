// Host-side API of the module framework stand-in.
//
// A host reaches a module through the handle that Module::GetModule (or a
// library's GetKul2Module) returns, and drives its lifecycle through it, one
// operation at a time on the caller's thread. Modules never include this
// header.
//
// Lifetime: a handle is valid while its module exists, that is until the
// module's library is unloaded (its static destruction runs ~Module).
//
// Name clashes: a module whose name is already known is not registered; the
// first module of a name stays the one that GetModule answers, the clash is
// written to the trace sink, and duplicateRegistrations() counts it. The clash
// is written through dus_trc_log with component "KUL2" whatever the trace
// level, and the refused module's destructor leaves the first one registered.
//
// Confirmations: runStep answers true only if the running step itself was
// confirmed while it ran. A confirmation of any other step, or one made
// between steps, is ignored and counted by strayConfirmations(). A host may
// also watch every confirmation as it is made (setConfirmationObserver), with
// the step that was running then: one made by a step that later throws is
// seen there although runStep does not count it.
#ifndef QEL_PLATFORM_MODULE_FRAMEWORK_H
#define QEL_PLATFORM_MODULE_FRAMEWORK_H

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/iface/kul2/Module.h"
#include "qel/platform/api.h"

namespace qel::platform {

// The fourteen lifecycle operations, in the order in which the framework runs
// them (lifecycle_steps.def).
enum class LifecycleStep {
#define QEL_LIFECYCLE_STEP(name) name,
#include "qel/platform/lifecycle_steps.def"
};

inline constexpr std::size_t kLifecycleStepCount = [] {
  std::size_t count = 0;
#define QEL_LIFECYCLE_STEP(name) ++count;
#include "qel/platform/lifecycle_steps.def"
  return count;
}();

// All steps, in the framework's order.
QEL_PLATFORM_API const std::array<LifecycleStep, kLifecycleStepCount>& lifecycleOrder();

// The operation's name, e.g. "connectModule".
QEL_PLATFORM_API const char* stepName(LifecycleStep step);

// Names of the modules known now, in registration order.
QEL_PLATFORM_API std::vector<std::string> knownModules();

// How many modules were refused because their name was already known.
QEL_PLATFORM_API std::size_t duplicateRegistrations();

// One confirmation, as the framework received it. Valid only during the
// observer's call.
struct Confirmation {
  // The name of the module that confirmed.
  std::string_view module;
  // The step that the confirmation is for.
  LifecycleStep confirmed = LifecycleStep::initModule;
  // The step of that module running at that moment; empty between steps.
  std::optional<LifecycleStep> running;
};

using ConfirmationObserver = std::function<void(const Confirmation&)>;

// Installs `observer`, which sees every confirmation of every module (accepted
// or stray) on the confirming thread, before runStep learns of it; an empty
// observer removes it. Handing a confirmation to the observer allocates
// nothing.
QEL_PLATFORM_API void setConfirmationObserver(ConfirmationObserver observer);

}  // namespace qel::platform

namespace qel::iface::kul2 {

// The framework's handle for one module.
struct IModule {
  // The name the module was registered under.
  [[nodiscard]] virtual const std::string& name() const = 0;

  // Runs `step` on the module, through its virtual lifecycle operation, on the
  // calling thread, and answers whether the step was confirmed from inside it.
  // An exception from the step passes to the caller; the step is then not
  // confirmed.
  virtual bool runStep(qel::platform::LifecycleStep step) = 0;

  // Confirmations the module made outside the step they confirm (ignored).
  [[nodiscard]] virtual std::size_t strayConfirmations() const = 0;

 protected:
  ~IModule() = default;
};

}  // namespace qel::iface::kul2

#endif  // QEL_PLATFORM_MODULE_FRAMEWORK_H
