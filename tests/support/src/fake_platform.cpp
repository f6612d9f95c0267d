/*
 * Stands in for the platform around the module, with every step driven by hand. Actions wait in an
 * active object's queue until runQueued or the factory's runAll executes them, and start and stop
 * requests keep their notifications until report is called. One fault gate is shared by all the
 * fakes, so a test can make a chosen outside call throw. Nothing here takes a lock.
 */
#include "jeq/reliability/fake_platform.h"

#include <algorithm>
#include <utility>

#include "server_done_notification.h"

namespace jeq::reliability {

namespace {

constexpr std::size_t kRequestsReserved = 64;

}  // namespace

void ManualActiveObject::enqueue(std::shared_ptr<qel::iface::ao::IAction> action) {
  gate_->enter(OutsideCall::enqueue);
  queue_.push_back(std::move(action));
  gate_->leave(OutsideCall::enqueue);
}

// Each action leaves the queue before it runs, so one that throws is not retried, and one that
// enqueues here again has its new action run in this same call. A failed action counts in `ran`,
// executed_ and failed_ alike.
std::size_t ManualActiveObject::runQueued() {
  std::size_t ran = 0;
  while (!queue_.empty()) {
    std::shared_ptr<qel::iface::ao::IAction> action = std::move(queue_.front());
    queue_.pop_front();
    ++ran;
    ++executed_;
    try {
      action->execute();
    } catch (...) {
      ++failed_;
    }
  }
  return ran;
}

// An injected fault or an empty answer leaves made_ untouched, so only objects really handed out
// are tracked.
std::shared_ptr<qel::iface::ao::IActiveObject> ManualObjectFactory::createActiveObject() {
  gate_->enter(OutsideCall::createActiveObject);
  if (gate_->answersEmpty(OutsideCall::createActiveObject)) {
    gate_->leave(OutsideCall::createActiveObject);
    return nullptr;
  }
  auto object = std::make_shared<ManualActiveObject>(gate_);
  made_.push_back(object);
  // made_ holds weak references; this strong one keeps the object and its counts alive after the
  // client lets go.
  if (keepObjects_) {
    kept_.push_back(object);
  }
  gate_->leave(OutsideCall::createActiveObject);
  return object;
}

std::size_t ManualObjectFactory::runAll() {
  std::size_t ran = 0;
  for (const auto& weak : made_) {
    if (auto object = weak.lock()) {
      ran += object->runQueued();
    }
  }
  return ran;
}

std::size_t ManualObjectFactory::queuedAll() const {
  std::size_t queued = 0;
  for (const auto& weak : made_) {
    if (auto object = weak.lock()) {
      queued += object->queued();
    }
  }
  return queued;
}

// An object that has been destroyed takes its count with it, so this sum can fall.
std::size_t ManualObjectFactory::executedAll() const {
  std::size_t executed = 0;
  for (const auto& weak : made_) {
    if (auto object = weak.lock()) {
      executed += object->executed();
    }
  }
  return executed;
}

std::size_t ManualObjectFactory::failedAll() const {
  std::size_t failed = 0;
  for (const auto& weak : made_) {
    if (auto object = weak.lock()) {
      failed += object->failed();
    }
  }
  return failed;
}

// Also true when no object was ever made.
bool ManualObjectFactory::allGone() const {
  return std::all_of(made_.begin(), made_.end(), [](const auto& weak) { return weak.expired(); });
}

ScriptedRequests::ScriptedRequests(std::shared_ptr<FaultGate> gate) : gate_(std::move(gate)) {
  requests_.reserve(kRequestsReserved);
}

// The request is recorded before the gate is entered, so a start or stop that throws still leaves
// its notification here to be reported late.
void ScriptedRequests::accept(
    RequestKind kind, std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  const OutsideCall call = kind == RequestKind::start ? OutsideCall::start : OutsideCall::stop;
  Request request;
  request.kind = kind;
  // Must come before the move below, which empties the parameter.
  request.watch = notification;
  request.notification = std::move(notification);
  requests_.push_back(std::move(request));
  gate_->enter(call);
  if (reportInside_) {
    // Cleared first, so a request made from inside the callback is not reported inline as well.
    reportInside_ = false;
    const std::size_t index = requests_.size() - 1;
    try {
      report(index);
      release(index);
    } catch (...) {
      // Kept for the test instead of reaching the module, which sees a normal return. A report
      // that throws also skips release, so the notification stays held.
      lastInlineFailure_ = std::current_exception();
    }
  }
  // One shot: the call fails although the request was accepted, and perhaps already reported.
  if (std::exchange(throwAfter_, false)) {
    throw InjectedFault(call);
  }
  gate_->leave(call);
}

// `index` must name a request whose notification is still held, as listed by held(); an index out
// of range throws from at().
void ScriptedRequests::report(std::size_t index) {
  // Held by a local copy, as a server holds its reference across the call.
  std::shared_ptr<qel::iface::eii::IServerDoneNotification> held = requests_.at(index).notification;
  held->serverDone();
}

bool ScriptedRequests::armed(std::size_t index) const {
  const auto& held = requests_.at(index).notification;
  if (!held) {
    return false;
  }
  const auto* notification =
      dynamic_cast<const qel::dvcprx::jeq::ServerDoneNotification*>(held.get());
  return notification != nullptr && static_cast<bool>(notification->callback);
}

std::vector<std::size_t> ScriptedRequests::held() const {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].notification) {
      indices.push_back(i);
    }
  }
  return indices;
}

// The initialisers read `gate` and `actions`, so those must be declared ahead of the members built
// from them.
FakePlatform::FakePlatform(bool keepActiveObjects)
    : gate(std::make_shared<FaultGate>()),
      factory(std::make_shared<ManualObjectFactory>(gate, keepActiveObjects)),
      actions(std::make_shared<ScriptedActionServer>(gate)),
      engine(std::make_shared<FakeEngineInfo>(actions, gate)),
      server(std::make_shared<FakeTransitionServer>(gate)) {}

}  // namespace jeq::reliability
