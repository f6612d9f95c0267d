/*
 * Answers requests for an action server by name, with an optional fault gate that can make the
 * request throw before the name is looked at.
 */
#include "jeq/test/fake_engine_info.h"

#include <stdexcept>
#include <utility>

namespace jeq::test {

using reliability::OutsideCall;

FakeEngineInfo::FakeEngineInfo(std::shared_ptr<qel::iface::eii::IActionServer> server,
                               std::shared_ptr<reliability::FaultGate> gate, OtherNames otherNames)
    : server_(std::move(server)), gate_(std::move(gate)), otherNames_(otherNames) {}

std::shared_ptr<qel::iface::eii::IActionServer> FakeEngineInfo::getActionServer(
    const std::string& name) {
  if (gate_) {
    gate_->enter(OutsideCall::getActionServer);
  }
  // A wrong name is counted in either mode; when it is refused, the throw skips the gate's leave.
  // Otherwise the call is answered as for the right name.
  if (name != "JeqConfigureAction") {
    ++wrongNames_;
    if (otherNames_ == OtherNames::refuse) {
      throw std::invalid_argument(R"(FakeEngineInfo serves only "JeqConfigureAction", not ")" +
                                  name + R"("; ask for that name)");
    }
  }
  if (gate_) {
    gate_->leave(OutsideCall::getActionServer);
  }
  if (serveNothing_) {
    return nullptr;
  }
  return server_;
}

}  // namespace jeq::test
