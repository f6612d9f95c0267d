// The active-object framework's factory, as the client's ActiveService uses
// it: once, to make the client's active object.
#ifndef DVCSTATUS_JEQ_OBJECT_FACTORY_H
#define DVCSTATUS_JEQ_OBJECT_FACTORY_H

#include <memory>

#include "qel/iface/ao/IActiveObject.h"
#include "qel/iface/ao/IObjectFactory.h"

namespace qel::dvcprx::jeq {

// A new active object from IObjectFactory::GetObjectFactory()'s factory, on
// the calling thread; the factory is released before it returns. If the
// framework answers no factory, or the factory no object, throws
// std::runtime_error whose message begins with `caller`; an exception of
// GetObjectFactory or createActiveObject passes on unchanged.
std::shared_ptr<qel::iface::ao::IActiveObject> newActiveObject(const char* caller);

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_OBJECT_FACTORY_H
