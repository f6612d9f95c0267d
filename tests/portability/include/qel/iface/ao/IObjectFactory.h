// IObjectFactory, with a named and a pooled creation before the plain one.
#ifndef PORTABILITY_QEL_IFACE_AO_IOBJECTFACTORY_H
#define PORTABILITY_QEL_IFACE_AO_IOBJECTFACTORY_H

#include <memory>
#include <string>

#include "qel/iface/IReference.h"
#include "qel/iface/ao/IActiveObject.h"

namespace qel::iface::ao {

struct IObjectFactory : qel::iface::IReference {
  static std::shared_ptr<IObjectFactory> GetObjectFactory();

  ~IObjectFactory() override = default;

  virtual std::shared_ptr<IActiveObject> createNamedActiveObject(const std::string& name) = 0;
  virtual std::shared_ptr<IActiveObject> createPooledActiveObject(int pool) = 0;
  virtual std::shared_ptr<IActiveObject> createActiveObject() = 0;
};

}  // namespace qel::iface::ao

#endif  // PORTABILITY_QEL_IFACE_AO_IOBJECTFACTORY_H
