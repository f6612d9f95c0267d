// IAction: a unit of work that an active object runs on its own thread.
#ifndef QEL_IFACE_AO_IACTION_H
#define QEL_IFACE_AO_IACTION_H

#include "qel/iface/IReference.h"

namespace qel::iface::ao {

// Fixed by the platform: the base, and the destructor then execute in slot order.
struct IAction : qel::iface::IReference {
  ~IAction() override = default;

  // Runs the work. Called once, on the active object's thread.
  virtual void execute() = 0;
};

}  // namespace qel::iface::ao

#endif  // QEL_IFACE_AO_IACTION_H
