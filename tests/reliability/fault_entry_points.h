// The fault sweep's own definitions of the platform's three static entry
// points: IObjectFactory::GetObjectFactory, IEngineInformationInterface::
// Connect and Connector::getTransitionActionServer.
//
// The sweep binary defines them itself, so its definitions take precedence
// over the platform libraries' (an executable's definitions interpose on
// those of the shared libraries it links). Each call passes the installed
// FakePlatform's gate, so that every call of these, too, can be made to fail,
// and then answers that platform's fake, or an empty pointer when the gate
// says so (FaultGate::answerEmptyNext).
//
// Threads: install and call from one thread only.
#ifndef JEQ_TESTS_RELIABILITY_FAULT_ENTRY_POINTS_H
#define JEQ_TESTS_RELIABILITY_FAULT_ENTRY_POINTS_H

#include "support/fake_platform.h"

namespace jeq::reliability {

// Makes the entry points answer `platform`'s fakes; nullptr makes them throw
// std::runtime_error. The platform must outlive its installation.
void installEntryPoints(FakePlatform* platform);

}  // namespace jeq::reliability

#endif  // JEQ_TESTS_RELIABILITY_FAULT_ENTRY_POINTS_H
