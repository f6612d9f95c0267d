// IObjectFactory: the active-object framework's factory.
#ifndef QEL_IFACE_AO_IOBJECTFACTORY_H
#define QEL_IFACE_AO_IOBJECTFACTORY_H

#include <memory>

#include "qel/iface/IReference.h"
#include "qel/iface/ao/IActiveObject.h"

namespace qel::iface::ao {

// Fixed by the platform: the two names and signatures; other operations may stand around them.
struct IObjectFactory : qel::iface::IReference {
  // The factory of this process.
  static std::shared_ptr<IObjectFactory> GetObjectFactory();

  ~IObjectFactory() override = default;

  // A new active object, running on a thread of its own.
  virtual std::shared_ptr<IActiveObject> createActiveObject() = 0;
};

}  // namespace qel::iface::ao

#endif  // QEL_IFACE_AO_IOBJECTFACTORY_H
