// Deterministic stand-ins for the outside components that the configure
// module calls, for the fault sweep and the fuzzer: active objects that run
// only when told, the action server's ScriptedRequests policy, and
// FakePlatform, one set of them (with jeq::test's engine-information and
// transition-action fakes) behind one gate.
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

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "jeq/reliability/fault_gate.h"
#include "jeq/test/action_server.h"
#include "jeq/test/fake_engine_info.h"
#include "jeq/test/fake_transition_server.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::reliability {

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

using jeq::test::RequestKind;

// One start or stop request as the action server sees it.
struct Request {
  RequestKind kind = RequestKind::start;
  // The server's own reference; empty once the server has released it.
  std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification;
  // Watches the notification after the server has let go.
  std::weak_ptr<qel::iface::eii::IServerDoneNotification> watch;
};

// The action server's policy that keeps each request until the test reports
// it. A start or stop that the gate fails still keeps its request (the
// server took the notification, then failed), so the test can report it
// later.
class ScriptedRequests {
 public:
  explicit ScriptedRequests(std::shared_ptr<FaultGate> gate);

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

 protected:
  // The core's hand-over of a start or stop.
  void accept(RequestKind kind,
              std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);

 private:
  std::shared_ptr<FaultGate> gate_;
  std::vector<Request> requests_;
  bool reportInside_ = false;
  bool throwAfter_ = false;
  std::exception_ptr lastInlineFailure_;
};

using ScriptedActionServer = jeq::test::ActionServer<ScriptedRequests>;

using jeq::test::FakeEngineInfo;
using jeq::test::FakeTransitionServer;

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
