/*
 * Counts the outside calls made through the gate and makes a chosen one throw. Each kind of call
 * has its own count and its own failure position, so faults on different calls don't disturb each
 * other. The exception carries the call, and its message names it.
 */
#include "jeq/reliability/fault_gate.h"

namespace jeq::reliability {

const char* callName(OutsideCall call) {
  switch (call) {
    case OutsideCall::getObjectFactory:
      return "GetObjectFactory";
    case OutsideCall::createActiveObject:
      return "createActiveObject";
    case OutsideCall::connect:
      return "Connect";
    case OutsideCall::getActionServer:
      return "getActionServer";
    case OutsideCall::getTransitionActionServer:
      return "getTransitionActionServer";
    case OutsideCall::registerClient:
      return "registerClient";
    case OutsideCall::unregisterClient:
      return "unregisterClient";
    case OutsideCall::start:
      return "start";
    case OutsideCall::stop:
      return "stop";
    case OutsideCall::enqueue:
      return "enqueue";
  }
  // Reached only by a value outside the cases; with no default label, compilers can warn when a
  // new enumerator is not handled.
  return "unknown call";
}

// Whole literals instead of a text joined from callName, so that nothing is allocated in a
// noexcept function.
const char* InjectedFault::what() const noexcept {
  switch (call_) {
    case OutsideCall::getObjectFactory:
      return "fault injected into GetObjectFactory";
    case OutsideCall::createActiveObject:
      return "fault injected into createActiveObject";
    case OutsideCall::connect:
      return "fault injected into Connect";
    case OutsideCall::getActionServer:
      return "fault injected into getActionServer";
    case OutsideCall::getTransitionActionServer:
      return "fault injected into getTransitionActionServer";
    case OutsideCall::registerClient:
      return "fault injected into registerClient";
    case OutsideCall::unregisterClient:
      return "fault injected into unregisterClient";
    case OutsideCall::start:
      return "fault injected into start";
    case OutsideCall::stop:
      return "fault injected into stop";
    case OutsideCall::enqueue:
      return "fault injected into enqueue";
  }
  return "fault injected";
}

void FaultGate::enter(OutsideCall call) {
  const std::size_t i = index(call);
  ++entered_[i];
  // With failAt_ at 3, entries 1 and 2 return and the third throws. The count is at least 1 here,
  // so 0 means no fault is set.
  if (entered_[i] != failAt_[i]) {
    return;
  }
  // Disarmed before the throw, so one setting injects one fault. The failed entry stays counted in
  // entered_.
  failAt_[i] = 0;
  ++injected_;
  throw InjectedFault(call);
}

int FaultGate::enteredTotal() const {
  int total = 0;
  for (const int n : entered_) {
    total += n;
  }
  return total;
}

}  // namespace jeq::reliability
