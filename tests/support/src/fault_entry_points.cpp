/*
 * Defines the static entry points through which the module reaches its platform, and routes them
 * to whichever fake platform is installed. A FaultStage installs one for its lifetime; each entry
 * point then passes the platform's gate and returns the matching fake. The installed pointer is a
 * single unsynchronised global, so installing and driving belong on one thread.
 */
#include "jeq/reliability/fault_entry_points.h"

#include <stdexcept>
#include <utility>

namespace jeq::reliability {

namespace {

// Set by installEntryPoints; read by the entry points on the same thread.
FakePlatform* installed = nullptr;

FakePlatform& current() {
  if (installed == nullptr) {
    throw std::runtime_error(
        "no fake platform installed: call installEntryPoints before driving the module");
  }
  return *installed;
}

}  // namespace

// The platform is not owned: it must outlive its installation. Null uninstalls.
void installEntryPoints(FakePlatform* platform) { installed = platform; }

FaultStage::FaultStage(FakePlatform& platform, qel::platform::ConfirmationObserver onConfirmation) {
  installEntryPoints(&platform);
  qel::platform::setConfirmationObserver(std::move(onConfirmation));
}

// Leaves nothing installed rather than restoring an earlier platform, so stages don't nest.
FaultStage::~FaultStage() {
  qel::platform::setConfirmationObserver({});
  installEntryPoints(nullptr);
}

}  // namespace jeq::reliability

using jeq::reliability::OutsideCall;

namespace {

// One outside call through the installed platform's gate: entered and
// returned, then `installed`, or nothing where the gate says this call
// answers empty.
template <typename Interface, typename Installed>
std::shared_ptr<Interface> answer(OutsideCall call, const std::shared_ptr<Installed>& installed) {
  auto& gate = *::jeq::reliability::current().gate;
  // An injected fault throws here. The empty answer is decided only afterwards, so such a call
  // still counts as entered.
  gate.enter(call);
  gate.leave(call);
  if (gate.answersEmpty(call)) {
    return nullptr;
  }
  return installed;
}

}  // namespace

// current() throws std::runtime_error when no platform is installed, before the gate is touched.
std::shared_ptr<qel::iface::ao::IObjectFactory> qel::iface::ao::IObjectFactory::GetObjectFactory() {
  return answer<IObjectFactory>(OutsideCall::getObjectFactory,
                                ::jeq::reliability::current().factory);
}

std::shared_ptr<qel::iface::eii::IEngineInformationInterface>
qel::iface::eii::IEngineInformationInterface::Connect() {
  return answer<IEngineInformationInterface>(OutsideCall::connect,
                                             ::jeq::reliability::current().engine);
}

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionServer>
qel::dvcprx::jeq::Connector::getTransitionActionServer() {
  return answer<ITransitionActionServer>(OutsideCall::getTransitionActionServer,
                                         ::jeq::reliability::current().server);
}
