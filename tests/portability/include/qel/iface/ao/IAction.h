// IAction, with a cancellation hook that the platform may call before
// execute().
#ifndef PORTABILITY_QEL_IFACE_AO_IACTION_H
#define PORTABILITY_QEL_IFACE_AO_IACTION_H

#include "qel/iface/IReference.h"

namespace qel::iface::ao {

struct IAction : qel::iface::IReference {
  ~IAction() override = default;

  // Called instead of execute() when the active object stops first.
  virtual void cancel() {}

  virtual void execute() = 0;
};

}  // namespace qel::iface::ao

#endif  // PORTABILITY_QEL_IFACE_AO_IACTION_H
