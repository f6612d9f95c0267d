// FaultGate: the gate that every outside call of the module passes in the
// deterministic fakes and the fault entry points, which counts the calls per
// kind and makes a chosen one throw InjectedFault or answer empty.
//
// Threads: one thread at a time (the test's). Nothing is synchronised.
// Lifetime: shared by the fakes that pass it (std::shared_ptr), so a module
// that outlives the test's FakePlatform still finds a valid gate.
#ifndef JEQ_RELIABILITY_FAULT_GATE_H
#define JEQ_RELIABILITY_FAULT_GATE_H

#include <array>
#include <cstddef>
#include <exception>

namespace jeq::reliability {

// The outside calls that the module makes, in the order of one connect,
// configure, reset and disconnect.
enum class OutsideCall : std::size_t {
  getObjectFactory,
  createActiveObject,
  connect,
  getActionServer,
  getTransitionActionServer,
  registerClient,
  unregisterClient,
  start,
  stop,
  enqueue,
};

inline constexpr std::size_t kOutsideCallCount = 10;

inline constexpr std::array<OutsideCall, kOutsideCallCount> kAllOutsideCalls = {
    OutsideCall::getObjectFactory,
    OutsideCall::createActiveObject,
    OutsideCall::connect,
    OutsideCall::getActionServer,
    OutsideCall::getTransitionActionServer,
    OutsideCall::registerClient,
    OutsideCall::unregisterClient,
    OutsideCall::start,
    OutsideCall::stop,
    OutsideCall::enqueue,
};

// The operation's name, e.g. "registerClient".
const char* callName(OutsideCall call);

// What a fake throws when the gate fails a call. Carries no allocated text.
class InjectedFault : public std::exception {
 public:
  explicit InjectedFault(OutsideCall call) : call_(call) {}
  [[nodiscard]] const char* what() const noexcept override;
  [[nodiscard]] OutsideCall call() const { return call_; }

 private:
  OutsideCall call_;
};

// Counts the outside calls per kind and fails the armed ones.
class FaultGate {
 public:
  // Counts one call of `call`; throws InjectedFault if it is the armed
  // occurrence, which disarms it.
  void enter(OutsideCall call);
  // Records that a call of `call` is about to return normally.
  void leave(OutsideCall call) { ++returned_[index(call)]; }

  // The `occurrence`-th call of `call` (1-based, counted since construction
  // or reset) throws.
  void failAt(OutsideCall call, int occurrence) { failAt_[index(call)] = occurrence; }
  // The next call of `call` throws.
  void failNext(OutsideCall call) { failAt_[index(call)] = entered(call) + 1; }
  // Whether a failure of `call` is still to come.
  [[nodiscard]] bool armed(OutsideCall call) const { return failAt_[index(call)] > entered(call); }
  // The next call of `call` answers an empty pointer instead of its fake:
  // connect or getTransitionActionServer, whose empty answers the module
  // refuses with an error of its own, as an integrator's platform may give.
  void answerEmptyNext(OutsideCall call) { answerEmptyAt(call, entered(call) + 1); }
  // The `occurrence`-th call of `call` answers empty; 0 disarms it.
  void answerEmptyAt(OutsideCall call, int occurrence) { emptyAt_[index(call)] = occurrence; }
  // Whether an empty answer of `call` is still to come.
  [[nodiscard]] bool emptyArmed(OutsideCall call) const {
    return emptyAt_[index(call)] > entered(call);
  }
  // For an entry point, after enter(): whether this call answers empty.
  [[nodiscard]] bool answersEmpty(OutsideCall call) const {
    return emptyAt_[index(call)] == entered(call);
  }

  [[nodiscard]] int entered(OutsideCall call) const { return entered_[index(call)]; }
  [[nodiscard]] int returned(OutsideCall call) const { return returned_[index(call)]; }
  // All calls entered, of every kind.
  [[nodiscard]] int enteredTotal() const;
  // Faults thrown since construction or reset.
  [[nodiscard]] int injected() const { return injected_; }

 private:
  static std::size_t index(OutsideCall call) { return static_cast<std::size_t>(call); }

  std::array<int, kOutsideCallCount> entered_{};
  std::array<int, kOutsideCallCount> returned_{};
  std::array<int, kOutsideCallCount> failAt_{};
  std::array<int, kOutsideCallCount> emptyAt_{};
  int injected_ = 0;
};

}  // namespace jeq::reliability

#endif  // JEQ_RELIABILITY_FAULT_GATE_H
