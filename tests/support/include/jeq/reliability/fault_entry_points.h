// Definitions of the platform's three static entry points over a
// FakePlatform: IObjectFactory::GetObjectFactory, IEngineInformationInterface::
// Connect and Connector::getTransitionActionServer; and FaultStage, the
// opening that the fault sweep, the empty-answer tests and the fuzzers share.
//
// A binary that links jeq_fault_entry_points defines them itself, so its
// definitions take precedence over the platform libraries' (an executable's
// definitions interpose on those of the shared libraries it links). Each call passes the installed
// FakePlatform's gate, so that every call of these, too, can be made to fail,
// and then answers that platform's fake, or an empty pointer when the gate
// says so (FaultGate::answerEmptyNext).
//
// Threads: install and call from one thread only.
#ifndef JEQ_RELIABILITY_FAULT_ENTRY_POINTS_H
#define JEQ_RELIABILITY_FAULT_ENTRY_POINTS_H

#include "jeq/reliability/fake_platform.h"
#include "qel/platform/module_framework.h"

namespace jeq::reliability {

// Makes the entry points answer `platform`'s fakes; nullptr makes them throw
// std::runtime_error. The platform must outlive its installation.
void installEntryPoints(FakePlatform* platform);

// For its lifetime, the entry points answer `platform`'s fakes and every
// confirmation of a lifecycle step goes to `onConfirmation`; the destructor
// takes both back. Make it after `platform` and before the module it drives,
// and end the module first. The test's thread only.
class FaultStage {
 public:
  FaultStage(FakePlatform& platform, qel::platform::ConfirmationObserver onConfirmation);
  ~FaultStage();
  FaultStage(const FaultStage&) = delete;
  FaultStage& operator=(const FaultStage&) = delete;
};

}  // namespace jeq::reliability

#endif  // JEQ_RELIABILITY_FAULT_ENTRY_POINTS_H
