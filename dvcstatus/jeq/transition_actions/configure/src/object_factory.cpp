// The active-object framework's factory. See object_factory.h.
#include "object_factory.h"

#include <stdexcept>
#include <string>

namespace qel::dvcprx::jeq {
namespace {

// Never returns, so code after a null check that calls it can rely on the pointer. `what`
// completes "returned no ...", as in "returned no object factory".
[[noreturn]] void noAnswer(const char* caller, const char* what) {
  throw std::runtime_error(std::string(caller) + ": the active-object framework returned no " +
                           what +
                           "; check that the framework is running, then connect the module again");
}

}  // namespace

std::shared_ptr<qel::iface::ao::IActiveObject> newActiveObject(const char* caller) {
  const std::shared_ptr<qel::iface::ao::IObjectFactory> factory =
      qel::iface::ao::IObjectFactory::GetObjectFactory();
  if (!factory) {
    noAnswer(caller, "object factory");
  }
  // Reached only with a non-null factory. If this throws, unwinding drops the local `factory`
  // reference, just as a normal return does.
  std::shared_ptr<qel::iface::ao::IActiveObject> object = factory->createActiveObject();
  if (!object) {
    noAnswer(caller, "active object");
  }
  return object;
}

}  // namespace qel::dvcprx::jeq
