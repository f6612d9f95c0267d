// IActiveObject: an object with a thread of its own that runs the actions
// enqueued on it.
//
// enqueue() is safe from any thread. The active object calls execute() on
// each action on its own thread and releases the action afterwards. It lives
// while a reference to it is held.
#ifndef QEL_IFACE_AO_IACTIVEOBJECT_H
#define QEL_IFACE_AO_IACTIVEOBJECT_H

#include <memory>

#include "qel/iface/IReference.h"
#include "qel/iface/ao/IAction.h"

namespace qel::iface::ao {

// Fixed by the platform: the name and signature of enqueue; other operations may stand before it.
struct IActiveObject : qel::iface::IReference {
  ~IActiveObject() override = default;

  // Hands `action` over to the active object, which runs it later.
  virtual void enqueue(std::shared_ptr<IAction> action) = 0;
};

}  // namespace qel::iface::ao

#endif  // QEL_IFACE_AO_IACTIVEOBJECT_H
