// The active-object framework's factory. See object_factory.h.
#include "object_factory.h"

#include <stdexcept>
#include <string>

namespace qel::dvcprx::jeq {

std::shared_ptr<qel::iface::ao::IObjectFactory> objectFactory(const char* caller) {
  std::shared_ptr<qel::iface::ao::IObjectFactory> factory =
      qel::iface::ao::IObjectFactory::GetObjectFactory();
  if (factory) {
    return factory;
  }
  throw std::runtime_error(std::string(caller) +
                           ": the active-object framework returned no object factory; check "
                           "that the framework is running, then connect the module again");
}

}  // namespace qel::dvcprx::jeq
