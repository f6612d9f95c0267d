// Deterministic stand-ins for the outside components that the configure
// module calls, for the fault sweep and the fuzzer.
//
// Nothing here runs on its own: the active objects queue their actions until
// the test runs them, and the action server keeps every request until the
// test reports it. Every outside call first passes a FaultGate, which can
// make a chosen call throw InjectedFault.
//
// Threads: one thread at a time (the test's). Nothing is synchronised.
//
// Lifetime: the fakes are owned by std::shared_ptr like the components they
// stand for, and each holds the gate by shared reference, so a module that
// outlives the test's FakePlatform still finds a valid gate.
#ifndef JEQ_RELIABILITY_FAKE_PLATFORM_H
#define JEQ_RELIABILITY_FAKE_PLATFORM_H

#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IEngineInformationInterface.h"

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

// An active object that runs its queue only when told, on the caller's
// thread.
class ManualActiveObject : public qel::iface::ao::IActiveObject {
 public:
  explicit ManualActiveObject(std::shared_ptr<FaultGate> gate) : gate_(std::move(gate)) {}

  // Queues `action` (strong guarantee: on an exception nothing is queued).
  void enqueue(std::shared_ptr<qel::iface::ao::IAction> action) override;

  // Executes queued actions in FIFO order, those enqueued meanwhile
  // included, releasing each after execute() returns. An exception from
  // execute() is counted in failed() and not passed on. Answers how many ran.
  std::size_t runQueued();

  [[nodiscard]] std::size_t queued() const { return queue_.size(); }
  [[nodiscard]] std::size_t executed() const { return executed_; }
  [[nodiscard]] std::size_t failed() const { return failed_; }

 private:
  std::shared_ptr<FaultGate> gate_;
  std::deque<std::shared_ptr<qel::iface::ao::IAction>> queue_;
  std::size_t executed_ = 0;
  std::size_t failed_ = 0;
};

// Makes ManualActiveObjects and remembers each one. With `keepObjects` it
// also holds them, so that their queues can be run after their owner is gone.
class ManualObjectFactory : public qel::iface::ao::IObjectFactory {
 public:
  ManualObjectFactory(std::shared_ptr<FaultGate> gate, bool keepObjects)
      : gate_(std::move(gate)), keepObjects_(keepObjects) {}

  std::shared_ptr<qel::iface::ao::IActiveObject> createActiveObject() override;

  // Runs the queues of every active object still alive, in order of making.
  std::size_t runAll();
  // Actions queued on every active object still alive.
  [[nodiscard]] std::size_t queuedAll() const;
  // Actions executed, and of those the ones that threw, over all objects
  // still alive.
  [[nodiscard]] std::size_t executedAll() const;
  [[nodiscard]] std::size_t failedAll() const;
  // Whether every object made has been destroyed.
  [[nodiscard]] bool allGone() const;
  // Drops the references that `keepObjects` holds.
  void releaseKept() { kept_.clear(); }

 private:
  std::shared_ptr<FaultGate> gate_;
  bool keepObjects_;
  std::vector<std::weak_ptr<ManualActiveObject>> made_;
  std::vector<std::shared_ptr<ManualActiveObject>> kept_;
};

enum class RequestKind { start, stop };

// One start or stop request as the action server sees it.
struct Request {
  RequestKind kind = RequestKind::start;
  // The server's own reference; empty once the server has released it.
  std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification;
  // Watches the notification after the server has let go.
  std::weak_ptr<qel::iface::eii::IServerDoneNotification> watch;
};

// An action server that keeps each request until the test reports it. A
// start or stop that the gate fails still keeps its request (the server
// took the notification, then failed), so the test can report it later.
class ScriptedActionServer : public qel::iface::eii::IActionServer {
 public:
  explicit ScriptedActionServer(std::shared_ptr<FaultGate> gate);

  void start(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override;
  void stop(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override;

  // The next start or stop that the gate lets through reports its request
  // from inside the call, on the calling thread. If that report returns
  // normally the server then releases the request; if it throws, the
  // exception is kept in lastInlineFailure() and the request stays held.
  void reportInsideNext() { reportInside_ = true; }
  [[nodiscard]] bool reportInsidePending() const { return reportInside_; }

  // The next start or stop that the gate lets through throws InjectedFault
  // after it took its request (and after the report inside, if one was
  // due): a server that refuses a request it has already handed on.
  void throwAfterNext() { throwAfter_ = true; }
  [[nodiscard]] bool throwAfterPending() const { return throwAfter_; }
  [[nodiscard]] std::exception_ptr lastInlineFailure() const { return lastInlineFailure_; }

  // Calls serverDone once on request `index`; passes on what it throws.
  void report(std::size_t index);
  // Drops the server's reference to request `index`.
  void release(std::size_t index) { requests_.at(index).notification.reset(); }

  [[nodiscard]] const std::vector<Request>& requests() const { return requests_; }
  // Whether request `index` is held and its notification has a callback.
  [[nodiscard]] bool armed(std::size_t index) const;
  // Indices of the requests whose reference is still held.
  [[nodiscard]] std::vector<std::size_t> held() const;

 private:
  void accept(RequestKind kind,
              std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);

  std::shared_ptr<FaultGate> gate_;
  std::vector<Request> requests_;
  bool reportInside_ = false;
  bool throwAfter_ = false;
  std::exception_ptr lastInlineFailure_;
};

// Serves one action server (or none) under any name, counting the names
// that are not "JeqConfigureAction".
class FakeEngineInfo : public qel::iface::eii::IEngineInformationInterface {
 public:
  FakeEngineInfo(std::shared_ptr<FaultGate> gate,
                 std::shared_ptr<qel::iface::eii::IActionServer> server)
      : gate_(std::move(gate)), server_(std::move(server)) {}

  std::shared_ptr<qel::iface::eii::IActionServer> getActionServer(const std::string& name) override;

  // With true, getActionServer answers an empty pointer.
  void serveNothing(bool nothing) { serveNothing_ = nothing; }
  [[nodiscard]] int wrongNames() const { return wrongNames_; }

 private:
  std::shared_ptr<FaultGate> gate_;
  std::shared_ptr<qel::iface::eii::IActionServer> server_;
  bool serveNothing_ = false;
  int wrongNames_ = 0;
};

// A transition-action server that only holds its registered clients.
class FakeTransitionServer : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  explicit FakeTransitionServer(std::shared_ptr<FaultGate> gate) : gate_(std::move(gate)) {}

  void registerClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;
  void unregisterClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;

  bool isRegistered(const qel::dvcprx::jeq::ITransitionActionClient* client) const;
  [[nodiscard]] std::size_t registeredCount() const { return clients_.size(); }
  // unregisterClient calls with a client that was not registered.
  [[nodiscard]] int unknownUnregisters() const { return unknownUnregisters_; }
  // Drops every client still registered, as a server that goes away does.
  void releaseAll() { clients_.clear(); }

 private:
  std::shared_ptr<FaultGate> gate_;
  std::vector<std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient>> clients_;
  int unknownUnregisters_ = 0;
};

// One set of fakes sharing one gate.
struct FakePlatform {
  explicit FakePlatform(bool keepActiveObjects);

  std::shared_ptr<FaultGate> gate;
  std::shared_ptr<ManualObjectFactory> factory;
  std::shared_ptr<ScriptedActionServer> actions;
  std::shared_ptr<FakeEngineInfo> engine;
  std::shared_ptr<FakeTransitionServer> server;
};

}  // namespace jeq::reliability

#endif  // JEQ_RELIABILITY_FAKE_PLATFORM_H
