// The active-object framework's factory, as the client's ActiveService takes
// it.
#ifndef DVCSTATUS_JEQ_OBJECT_FACTORY_H
#define DVCSTATUS_JEQ_OBJECT_FACTORY_H

#include <memory>

#include "qel/iface/ao/IObjectFactory.h"

namespace qel::dvcprx::jeq {

// IObjectFactory::GetObjectFactory()'s factory, on the calling thread. If the
// framework answers none, throws std::runtime_error whose message begins with
// `caller`; an exception of GetObjectFactory passes on unchanged.
std::shared_ptr<qel::iface::ao::IObjectFactory> objectFactory(const char* caller);

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_OBJECT_FACTORY_H
