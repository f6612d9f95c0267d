// The Module under include/ declares each step of the framework's table
// (lifecycle_steps.def) as a virtual void() operation and each confirmer as a
// member callable without arguments: building this file is the check. What
// it declares beyond the table is that framework's freedom.
#include <type_traits>

#include "qel/iface/kul2/Module.h"

namespace portability {

using qel::iface::kul2::Module;

class EveryStep final : public Module {
 public:
  using Module::Module;
#define QEL_LIFECYCLE_STEP(name) void name() override;
#include "qel/platform/lifecycle_steps.def"
};

#define QEL_LIFECYCLE_STEP(name)
#define QEL_LIFECYCLE_STEP_CONFIRMED_BY(name, confirmer)                    \
  static_assert(std::is_invocable_v<decltype(&Module::confirmer), Module&>, \
                "Module::" #confirmer "() confirms " #name);
#include "qel/platform/lifecycle_steps.def"

}  // namespace portability
