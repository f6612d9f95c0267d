// IActiveObject, with a queue query before enqueue() and an enqueue() that
// answers the queue's length.
#ifndef PORTABILITY_QEL_IFACE_AO_IACTIVEOBJECT_H
#define PORTABILITY_QEL_IFACE_AO_IACTIVEOBJECT_H

#include <cstddef>
#include <memory>

#include "qel/iface/IReference.h"
#include "qel/iface/ao/IAction.h"

namespace qel::iface::ao {

struct IActiveObject : qel::iface::IReference {
  ~IActiveObject() override = default;

  virtual std::size_t pendingActions() const = 0;
  virtual bool isRunning() const = 0;

  // The number of actions queued, this one included.
  virtual std::size_t enqueue(std::shared_ptr<IAction> action) = 0;
};

}  // namespace qel::iface::ao

#endif  // PORTABILITY_QEL_IFACE_AO_IACTIVEOBJECT_H
