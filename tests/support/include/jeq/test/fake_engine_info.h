// FakeEngineInfo: the one fake of the engine-information interface. Serves
// one action server (or none) under any name and counts the names that are
// not "JeqConfigureAction"; with OtherNames::refuse it throws for them, as a
// harness that must not go on does. With a FaultGate, each call passes it
// first (OutsideCall::getActionServer).
//
// Lifetime: owned by std::shared_ptr like the component it stands for; it
// holds the server and the gate by shared reference.
// Threads: getActionServer from one thread at a time (the module calls it
// in initialize, on the framework's thread); serveNothing and wrongNames on
// that thread, between calls.
#ifndef JEQ_TEST_FAKE_ENGINE_INFO_H
#define JEQ_TEST_FAKE_ENGINE_INFO_H

#include <memory>
#include <string>

#include "jeq/reliability/fault_gate.h"
#include "qel/iface/eii/IActionServer.h"
#include "qel/iface/eii/IEngineInformationInterface.h"

namespace jeq::test {

class FakeEngineInfo final : public qel::iface::eii::IEngineInformationInterface {
 public:
  // What getActionServer does for a name other than "JeqConfigureAction",
  // after counting it: serve the server all the same, or throw
  // std::invalid_argument.
  enum class OtherNames { serve, refuse };

  explicit FakeEngineInfo(std::shared_ptr<qel::iface::eii::IActionServer> server,
                          std::shared_ptr<reliability::FaultGate> gate = nullptr,
                          OtherNames otherNames = OtherNames::serve);

  std::shared_ptr<qel::iface::eii::IActionServer> getActionServer(const std::string& name) override;

  // With true, getActionServer answers an empty pointer.
  void serveNothing(bool nothing) { serveNothing_ = nothing; }
  [[nodiscard]] int wrongNames() const { return wrongNames_; }

 private:
  const std::shared_ptr<qel::iface::eii::IActionServer> server_;
  const std::shared_ptr<reliability::FaultGate> gate_;
  const OtherNames otherNames_;
  bool serveNothing_ = false;
  int wrongNames_ = 0;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_FAKE_ENGINE_INFO_H
