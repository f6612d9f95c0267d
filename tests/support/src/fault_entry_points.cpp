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

void installEntryPoints(FakePlatform* platform) { installed = platform; }

FaultStage::FaultStage(FakePlatform& platform, qel::platform::ConfirmationObserver onConfirmation) {
  installEntryPoints(&platform);
  qel::platform::setConfirmationObserver(std::move(onConfirmation));
}

FaultStage::~FaultStage() {
  qel::platform::setConfirmationObserver({});
  installEntryPoints(nullptr);
}

}  // namespace jeq::reliability

using jeq::reliability::OutsideCall;

std::shared_ptr<qel::iface::ao::IObjectFactory> qel::iface::ao::IObjectFactory::GetObjectFactory() {
  auto& platform = ::jeq::reliability::current();
  platform.gate->enter(OutsideCall::getObjectFactory);
  platform.gate->leave(OutsideCall::getObjectFactory);
  if (platform.gate->answersEmpty(OutsideCall::getObjectFactory)) {
    return nullptr;
  }
  return platform.factory;
}

std::shared_ptr<qel::iface::eii::IEngineInformationInterface>
qel::iface::eii::IEngineInformationInterface::Connect() {
  auto& platform = ::jeq::reliability::current();
  platform.gate->enter(OutsideCall::connect);
  platform.gate->leave(OutsideCall::connect);
  if (platform.gate->answersEmpty(OutsideCall::connect)) {
    return nullptr;
  }
  return platform.engine;
}

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionServer>
qel::dvcprx::jeq::Connector::getTransitionActionServer() {
  auto& platform = ::jeq::reliability::current();
  platform.gate->enter(OutsideCall::getTransitionActionServer);
  platform.gate->leave(OutsideCall::getTransitionActionServer);
  if (platform.gate->answersEmpty(OutsideCall::getTransitionActionServer)) {
    return nullptr;
  }
  return platform.server;
}
