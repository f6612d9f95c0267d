// Stateful fuzzer of the configure module, its clients and its fakes.
//
// The input is read front to back as a sequence of operations: evaluateState
// and stateChanged with any int, performAction with an empty or a real
// completion, report a held request once or twice, report inside the next
// start or stop, make the next start, stop or enqueue throw (a start or stop
// either at once or after it took the request and maybe reported it inside
// the call), make the next
// call of any outside operation throw, close, initialize (with or without an
// action server), drop the test's client, make a new one, run the active
// objects' queues, switch tracing, the module's connect and disconnect
// steps, make the next engine-information connect or connector look-up
// answer an empty pointer, call a client that no std::shared_ptr owns, and
// report a notification of the test's own whose callback is empty. A small reference model predicts
// each result (verdict, exception, requests made, flags, who holds each client, registrations,
// confirmations, completions posted and run, trace records) and the fuzzer traps on the first
// mismatch. At the end of each input every request still held is reported, and all the fakes must
// be freed.
//
// The operations on a client go to the test's own reference: the client it
// made, or the one the module made in its latest connect step.
//
// Everything runs on libFuzzer's thread; the fakes act only when told. The
// platform's static entry points are the fault sweep's (jeq/reliability/fault_entry_points.h),
// so that every outside call passes the fakes' gate.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "configure_action.h"
#include "configure_action_module.h"
#include "jeq/reliability/fake_platform.h"
#include "jeq/reliability/fault_entry_points.h"
#include "jeq/test/call_depth.h"
#include "jeq/test/module_peer.h"
#include "qel/platform/module_framework.h"
#include "qel/platform/trace.h"
#include "require.h"
#include "server_done_notification.h"

namespace jeq::reliability {
namespace {

using jeq::fuzz::require;
using jeq::test::CallDepth;
using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::dvcprx::jeq::ModulePeer;
using qel::platform::LifecycleStep;

// The input, front to back; zeros once it is used up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const { return position_ >= size_; }

  std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  // Mostly small codes (-2 to 9, where 1, 3 and 7 matter); a leading byte
  // of 0xF0 or above takes the next four bytes as any int, little end first.
  int state() {
    const std::uint8_t lead = byte();
    if (lead < 0xF0) {
      return static_cast<int>(lead % 12) - 2;
    }
    std::uint32_t bits = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      bits |= static_cast<std::uint32_t>(byte()) << shift;
    }
    return static_cast<int>(bits);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

enum class Op : std::uint8_t {
  evaluateState,
  stateChanged,
  performAction,
  report,
  reportInsideNext,
  failNextRequest,
  failNextEnqueue,
  close,
  initialize,
  dropClient,
  newClient,
  runQueues,
  toggleTrace,
  connectModule,
  disconnectModule,
  failNextCall,
  answerEmptyNext,
  unownedClient,
  bareNotification,
};

constexpr std::uint8_t kOpCount = 19;

// What a call into the client or a report is expected to end with.
enum class Ending {
  normal,
  missingServer,
  // The module's errors for an empty answer of the engine-information
  // service and of the connector, and for a client no std::shared_ptr owns.
  noEngineInfo,
  noConnectorServer,
  notOwned,
  injectedStart,
  injectedStop,
  injectedEnqueue,
  // An injected fault of another outside call.
  injectedElsewhere,
  spent,
  other
};

// The model's view of one client, by number (from 1).
struct ModelClient {
  bool heldByTest = false;
  bool heldByModule = false;
  bool registered = false;
  bool configured = false;
  bool hasEngineInfo = false;
  bool hasServer = false;

  [[nodiscard]] bool alive() const { return heldByTest || heldByModule || registered; }
};

// How the action server deals with a start or stop: takes it, throws at
// once (the request is kept but the call failed before anything happened),
// or throws after it took the request and reported it inside, if it was to.
enum class Handling { accepted, refusedAtOnce, refusedAfterHandOver };

// The model's view of one request, by the fake server's index.
struct ModelRequest {
  RequestKind kind = RequestKind::start;
  // Which client made it (clients are numbered from 1).
  int client = 0;
  bool armed = true;
  bool held = true;
  // The completion's id, or -1 for an empty completion.
  int done = -1;
};

class Harness;

// Set while a harness runs; the trace sink reports to it.
Harness* current = nullptr;

class Harness {
 public:
  Harness() {
    qel::platform::setTraceLevel(0);
    current = this;
    module_.emplace();
    handle_ = qel::iface::kul2::Module::GetModule(ConfigureActionModule::kName);
    require(handle_ != nullptr, "the module is not known to the framework");
    makeClient();
    callInitialize(false);
  }

  ~Harness() {
    current = nullptr;
    module_.reset();
    qel::platform::setTraceLevel(0);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void run(Reader& input) {
    while (!input.empty()) {
      step(input);
      checkInvariants();
    }
  }

  // Reports every request still held, runs what that posted, drops the
  // client and checks that every fake and notification is freed.
  void finish() {
    fakes_.gate->failAt(OutsideCall::enqueue, 0);
    for (const std::size_t index : fakes_.actions->held()) {
      reportHeld(index, 1);
    }
    runQueues();
    dropClient();
    module_.reset();
    if (moduleClient_ != 0) {
      model(moduleClient_).heldByModule = false;
      moduleClient_ = 0;
    }
    checkOwners();
    fakes_.server->releaseAll();
    for (ModelClient& client : modelClients_) {
      client.registered = false;
    }
    checkOwners();
    fakes_.factory->releaseKept();
    require(fakes_.factory->allGone(), "an active object outlived its client");
    for (const auto& client : clients_) {
      require(client.expired(), "a dropped client is still alive");
    }
    for (const Request& request : fakes_.actions->requests()) {
      require(request.watch.expired(), "a notification outlived its request");
    }
  }

  void onTrace(const qel::platform::TraceRecord& record) {
    require(traceExpected_ > traceSeen_, "a trace record nobody asked for");
    ++traceSeen_;
    require(record.message == traceWord_, "the trace message carries the wrong verdict");
    require(record.function == "qel::dvcprx::jeq::AConfigureActionClient::evaluateState",
            "the trace record names the wrong function");
    require(record.component == "JEQ", "the trace record names the wrong component");
    require(record.line == 39, "the trace record carries the wrong line");
  }

 private:
  void step(Reader& input) {
    switch (static_cast<Op>(input.byte() % kOpCount)) {
      case Op::evaluateState:
        evaluateState(input.state());
        return;
      case Op::stateChanged:
        stateChanged(input.state());
        return;
      case Op::performAction: {
        const bool emptyDone = (input.byte() & 1U) != 0;
        performAction(input.state(), emptyDone);
        return;
      }
      case Op::report: {
        const std::vector<std::size_t> held = fakes_.actions->held();
        const std::uint8_t pick = input.byte();
        const int times = (input.byte() & 1U) != 0 ? 2 : 1;
        if (!held.empty()) {
          reportHeld(held[pick % held.size()], times);
        }
        return;
      }
      case Op::reportInsideNext:
        fakes_.actions->reportInsideNext();
        reportInsidePending_ = true;
        return;
      case Op::failNextRequest: {
        const std::uint8_t how = input.byte();
        if ((how & 2U) != 0) {
          fakes_.actions->throwAfterNext();
          throwAfterPending_ = true;
          return;
        }
        fakes_.gate->failNext((how & 1U) != 0 ? OutsideCall::stop : OutsideCall::start);
        return;
      }
      case Op::failNextCall:
        fakes_.gate->failNext(kAllOutsideCalls[input.byte() % kOutsideCallCount]);
        return;
      case Op::connectModule:
        connectModule();
        return;
      case Op::disconnectModule:
        disconnectModule();
        return;
      case Op::failNextEnqueue:
        fakes_.gate->failNext(OutsideCall::enqueue);
        return;
      case Op::close:
        if (client_) {
          client_->close();
          mine().hasServer = false;
          mine().hasEngineInfo = false;
        }
        return;
      case Op::initialize:
        callInitialize((input.byte() & 1U) != 0);
        return;
      case Op::dropClient:
        dropClient();
        return;
      case Op::newClient:
        if (!client_) {
          makeClient();
        }
        return;
      case Op::runQueues:
        runQueues();
        return;
      case Op::answerEmptyNext:
        fakes_.gate->answerEmptyNext((input.byte() & 1U) != 0
                                         ? OutsideCall::getTransitionActionServer
                                         : OutsideCall::connect);
        return;
      case Op::unownedClient:
        unownedClient(input.state());
        return;
      case Op::bareNotification:
        bareNotification();
        return;
      case Op::toggleTrace:
        trace_ = !trace_;
        qel::platform::setTraceLevel(trace_ ? 2 : 0);
        return;
    }
  }

  // The model of client `number`.
  ModelClient& model(int number) { return modelClients_.at(static_cast<std::size_t>(number - 1)); }
  // The model of the test's client; only while the test holds one.
  ModelClient& mine() { return model(clientNumber_); }

  // The fault that the first of `calls` that is set to fail will meet, if
  // the calls are made in this order.
  [[nodiscard]] std::optional<OutsideCall> firstArmed(
      std::initializer_list<OutsideCall> calls) const {
    for (const OutsideCall call : calls) {
      if (fakes_.gate->armed(call)) {
        return call;
      }
    }
    return std::nullopt;
  }

  // A new client held by the test; construction fails if GetObjectFactory or
  // createActiveObject is set to fail.
  void makeClient() {
    const bool fails =
        firstArmed({OutsideCall::getObjectFactory, OutsideCall::createActiveObject}).has_value();
    const Ending actual = call([this] { client_.reset(new AConfigureActionClient()); });
    if (fails) {
      require(actual == Ending::injectedElsewhere, "constructing a client did not fail");
      require(!client_, "a client whose construction failed exists");
      return;
    }
    require(actual == Ending::normal, "constructing a client failed");
    clients_.push_back(client_);
    modelClients_.emplace_back();
    clientNumber_ = static_cast<int>(modelClients_.size());
    mine().heldByTest = true;
  }

  void dropClient() {
    if (!client_) {
      return;
    }
    client_.reset();
    mine().heldByTest = false;
    clientNumber_ = 0;
    checkOwners();
  }

  // What initialize does to the model of `client`, and how it must end.
  Ending predictInitialize(ModelClient& client) const {
    const std::optional<OutsideCall> fault =
        firstArmed({OutsideCall::connect, OutsideCall::getActionServer});
    if (fault == OutsideCall::connect) {
      return Ending::injectedElsewhere;
    }
    if (fakes_.gate->emptyArmed(OutsideCall::connect)) {
      return Ending::noEngineInfo;
    }
    client.hasEngineInfo = true;
    if (fault == OutsideCall::getActionServer) {
      return Ending::injectedElsewhere;
    }
    client.hasServer = !serveNothing_;
    return Ending::normal;
  }

  void callInitialize(bool serveNothing) {
    if (!client_) {
      return;
    }
    fakes_.engine->serveNothing(serveNothing);
    serveNothing_ = serveNothing;
    const Ending expected = predictInitialize(mine());
    require(call([this] { client_->initialize(); }) == expected,
            "initialize ended differently from the model");
  }

  // The module's connect step, as the framework runs it.
  void connectModule() {
    const int confirmationsBefore = confirmations_;
    Ending expected = Ending::injectedElsewhere;
    if (!firstArmed({OutsideCall::getObjectFactory, OutsideCall::createActiveObject})) {
      expected = connectNewClient();
    }
    bool confirmed = false;
    const Ending actual = call([&] { confirmed = handle_->runStep(LifecycleStep::connectModule); });
    require(actual == expected, "connectModule ended differently from the model");
    checkConfirmation(confirmed, confirmationsBefore, expected == Ending::normal);
    takeModuleClient();
  }

  // The model of a connect step that makes its new client; answers how the
  // step must end.
  Ending connectNewClient() {
    if (moduleClient_ != 0) {
      model(moduleClient_).heldByModule = false;
    }
    modelClients_.emplace_back();
    moduleClient_ = static_cast<int>(modelClients_.size());
    ModelClient& created = model(moduleClient_);
    created.heldByModule = true;
    const Ending initialized = predictInitialize(created);
    if (initialized != Ending::normal) {
      return initialized;
    }
    if (const std::optional<Ending> lookUp = predictConnectorLookUp()) {
      return *lookUp;
    }
    if (fakes_.gate->armed(OutsideCall::registerClient)) {
      return Ending::injectedElsewhere;
    }
    created.registered = true;
    return Ending::normal;
  }

  // After a connect step: a client that the module made becomes the test's.
  void takeModuleClient() {
    const std::shared_ptr<AConfigureActionClient>& held = ModulePeer::client(*module_);
    require((held != nullptr) == (moduleClient_ != 0), "the module holds a client or not");
    if (moduleClient_ != 0 && moduleClient_ > static_cast<int>(clients_.size())) {
      if (client_) {
        mine().heldByTest = false;
      }
      client_ = held;
      clients_.push_back(held);
      clientNumber_ = moduleClient_;
      mine().heldByTest = true;
    }
    require(moduleClient_ == 0 ||
                clients_.at(static_cast<std::size_t>(moduleClient_ - 1)).lock() == held,
            "the module holds another client than the model");
    checkOwners();
  }

  // The module's disconnect step.
  void disconnectModule() {
    const int confirmationsBefore = confirmations_;
    Ending expected = Ending::normal;
    if (moduleClient_ != 0) {
      if (const std::optional<Ending> lookUp = predictConnectorLookUp()) {
        expected = *lookUp;
      } else if (fakes_.gate->armed(OutsideCall::unregisterClient)) {
        expected = Ending::injectedElsewhere;
      } else {
        ModelClient& held = model(moduleClient_);
        unknownUnregisters_ += held.registered ? 0 : 1;
        held = ModelClient{held.heldByTest, false, false, held.configured, false, false};
        moduleClient_ = 0;
      }
    }
    bool confirmed = false;
    const Ending actual =
        call([&] { confirmed = handle_->runStep(LifecycleStep::disconnectModule); });
    require(actual == expected, "disconnectModule ended differently from the model");
    checkConfirmation(confirmed, confirmationsBefore, expected == Ending::normal);
    require(fakes_.server->unknownUnregisters() == unknownUnregisters_,
            "disconnectModule unregistered a client the model did not expect");
    require((ModulePeer::client(*module_) != nullptr) == (moduleClient_ != 0),
            "the module holds a client or not");
    checkOwners();
  }

  // How the connector look-up of a step ends if it does not return the
  // server: thrown at by the gate, or answered empty.
  [[nodiscard]] std::optional<Ending> predictConnectorLookUp() const {
    if (fakes_.gate->armed(OutsideCall::getTransitionActionServer)) {
      return Ending::injectedElsewhere;
    }
    if (fakes_.gate->emptyArmed(OutsideCall::getTransitionActionServer)) {
      return Ending::noConnectorServer;
    }
    return std::nullopt;
  }

  // A step confirmed itself, once and from inside, exactly when it ended
  // normally.
  void checkConfirmation(bool confirmed, int before, bool expected) const {
    require(confirmed == expected, "runStep answered a confirmation the model did not expect");
    require(confirmations_ == before + (expected ? 1 : 0),
            "a step confirmed when it failed, or did not confirm when it ran to its end");
  }

  void onConfirmation(const qel::platform::Confirmation& c) {
    require(c.running == c.confirmed, "a confirmation made outside its own step");
    ++confirmations_;
  }

  // Every client the model holds alive is alive, every other one is gone,
  // and each one's registration is the model's.
  void checkOwners() const {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const std::shared_ptr<AConfigureActionClient> client = clients_[i].lock();
      require((client != nullptr) == modelClients_[i].alive(),
              "a client lives that nobody holds, or died while held");
      if (client) {
        require(fakes_.server->isRegistered(client.get()) == modelClients_[i].registered,
                "a client's registration differs from the model");
      }
    }
  }

  // A client on the stack: its performAction must refuse it before any
  // request, and its stateChanged, never configured, does nothing. Making it
  // calls the factory, like any client.
  void unownedClient(int state) {
    if (firstArmed({OutsideCall::getObjectFactory, OutsideCall::createActiveObject})) {
      require(call([] { const AConfigureActionClient unowned; }) == Ending::injectedElsewhere,
              "constructing a client did not fail");
      return;
    }
    AConfigureActionClient unowned;
    const std::size_t before = fakes_.actions->requests().size();
    require(call([&] { unowned.performAction(state, [] {}); }) == Ending::notOwned,
            "performAction of a client no std::shared_ptr owns was not refused");
    require(call([&] { unowned.stateChanged(state); }) == Ending::normal,
            "stateChanged of a client never configured did something");
    require(fakes_.actions->requests().size() == before, "a client not owned made a request");
    require(!ModulePeer::isConfigured(unowned), "a client not owned was configured");
  }

  // Notifications made as the client makes its own, reported while their
  // callback is empty: refused, changing nothing, so that afterwards the
  // creator's disarm still takes one and a report still runs the other.
  void bareNotification() {
    using qel::dvcprx::jeq::ServerDoneNotification;
    int runs = 0;
    for (const bool disarm : {true, false}) {
      auto notification = std::make_shared<ServerDoneNotification>();
      const std::weak_ptr<ServerDoneNotification> watch = notification;
      require(call([&] { notification->serverDone(); }) == Ending::spent,
              "a report of a notification without a callback was not refused");
      require(call([&] { notification->serverDone(); }) == Ending::spent,
              "a second report of a notification without a callback was not refused");
      notification->callback = [&runs, raw = notification.get()] {
        ++runs;
        raw->callback = nullptr;
      };
      if (disarm) {
        notification->disarmUnreported();
        require(!notification->callback,
                "a refused report of an empty callback counted as a report that began");
      }
      const Ending first = call([&] { notification->serverDone(); });
      require(first == (disarm ? Ending::spent : Ending::normal),
              "a notification armed after refused reports ended its report wrongly");
      require(call([&] { notification->serverDone(); }) == Ending::spent,
              "a spent notification ran its callback again");
      notification.reset();
      require(watch.expired(), "a bare notification outlived its last reference");
    }
    require(runs == 1, "the bare notifications ran their callbacks a wrong number of times");
  }

  void evaluateState(int state) {
    if (!client_) {
      return;
    }
    const bool expected = state == 3 && !mine().configured;
    if (trace_) {
      ++traceExpected_;
      traceWord_ = expected ? "AConfigureActionClient has SOMETHING_TO_DO."
                            : "AConfigureActionClient has NOTHING_TO_DO.";
    }
    require(client_->evaluateState(state) == expected, "evaluateState gave the wrong verdict");
    require(traceSeen_ == traceExpected_, "evaluateState wrote the wrong number of trace records");
  }

  void performAction(int state, bool emptyDone) {
    if (!client_) {
      return;
    }
    boost::function<void()> done;
    int id = -1;
    if (!emptyDone) {
      id = static_cast<int>(doneRuns_.size());
      doneRuns_.push_back(0);
      doneExpected_.push_back(0);
      done = [this, id] { onDone(id); };
    }
    if (!mine().hasServer) {
      require(call([&] { client_->performAction(state, done); }) == Ending::missingServer,
              "performAction without an action server was not refused");
      return;
    }
    const Handling handling = predictHandling(OutsideCall::start);
    const bool enqueueFails = fakes_.gate->armed(OutsideCall::enqueue);
    const Ending actual = call([&] { client_->performAction(state, done); });
    require(actual == (handling == Handling::accepted ? Ending::normal : Ending::injectedStart),
            "performAction ended differently from the model");
    addRequest(RequestKind::start, id, handling, enqueueFails);
  }

  void stateChanged(int state) {
    if (!client_) {
      return;
    }
    const bool acts = mine().configured && (state == 1 || state == 7);
    if (!acts || !mine().hasServer) {
      const std::size_t before = fakes_.actions->requests().size();
      require(call([&] { client_->stateChanged(state); }) ==
                  (acts ? Ending::missingServer : Ending::normal),
              "stateChanged ended differently from the model");
      require(fakes_.actions->requests().size() == before, "stateChanged made a request");
      return;
    }
    const Handling handling = predictHandling(OutsideCall::stop);
    const bool enqueueFails = fakes_.gate->armed(OutsideCall::enqueue);
    const Ending actual = call([&] { client_->stateChanged(state); });
    require(actual == (handling == Handling::accepted ? Ending::normal : Ending::injectedStop),
            "stateChanged ended differently from the model");
    addRequest(RequestKind::stop, -1, handling, enqueueFails);
  }

  // How the server will deal with the next request made through `call`.
  [[nodiscard]] Handling predictHandling(OutsideCall call) const {
    if (fakes_.gate->armed(call)) {
      return Handling::refusedAtOnce;
    }
    return throwAfterPending_ ? Handling::refusedAfterHandOver : Handling::accepted;
  }

  // The client just handed a request to the server. Unless the server
  // refused it at once, it reported the request inside the call if it was
  // told to; `enqueueFails` says whether an enqueue was set to fail before
  // the call.
  void addRequest(RequestKind kind, int done, Handling handling, bool enqueueFails) {
    require(fakes_.actions->requests().size() == model_.size() + 1,
            "the client made no request, or more than one");
    require(fakes_.actions->requests().back().kind == kind, "the request is of the wrong kind");
    ModelRequest request;
    request.kind = kind;
    request.client = clientNumber_;
    request.done = done;
    // A request whose start or stop threw at once must be disarmed.
    const bool passed = handling != Handling::refusedAtOnce;
    request.armed = passed;
    model_.push_back(request);
    const std::size_t index = model_.size() - 1;
    bool reportedInside = false;
    if (passed && reportInsidePending_) {
      reportInsidePending_ = false;
      reportedInside = true;
      const Ending expected = predictReport(model_[index], enqueueFails);
      require(inlineEnding() == expected,
              "a report inside the call ended differently from the model");
      if (expected == Ending::normal) {
        model_[index].held = false;
      }
    }
    if (handling == Handling::refusedAfterHandOver) {
      throwAfterPending_ = false;
      // The client disarms the request only if no report has begun; a
      // report that failed keeps it armed for another report.
      if (!reportedInside) {
        model_[index].armed = false;
      }
    }
    require(fakes_.actions->reportInsidePending() == reportInsidePending_,
            "the server reported inside a call the model did not expect");
    require(fakes_.actions->throwAfterPending() == throwAfterPending_,
            "the server refused a request the model did not expect it to");
    checkRequest(index);
  }

  Ending inlineEnding() {
    const std::exception_ptr failure = fakes_.actions->lastInlineFailure();
    if (failure == lastInlineFailure_) {
      return Ending::normal;
    }
    lastInlineFailure_ = failure;
    return ending(failure);
  }

  // Reports request `index` `times` times, then lets it go if it is spent.
  void reportHeld(std::size_t index, int times) {
    ModelRequest& request = model_.at(index);
    for (int i = 0; i < times; ++i) {
      const Ending expected = predictReport(request, fakes_.gate->armed(OutsideCall::enqueue));
      const Ending actual = call([&] { fakes_.actions->report(index); });
      require(actual == expected, "a report ended differently from the model");
    }
    if (!request.armed) {
      fakes_.actions->release(index);
      request.held = false;
    }
    checkRequest(index);
  }

  // Applies a report of `request` to the model, with an enqueue that fails
  // if `enqueueFails`; answers how the report must end.
  Ending predictReport(ModelRequest& request, bool enqueueFails) {
    if (!request.armed) {
      return Ending::spent;
    }
    ModelClient& client = model(request.client);
    if (!client.alive()) {
      request.armed = false;
      return Ending::normal;
    }
    if (request.kind == RequestKind::stop) {
      client.configured = false;
      request.armed = false;
      return Ending::normal;
    }
    client.configured = true;
    if (enqueueFails) {
      return Ending::injectedEnqueue;
    }
    ++queued_;
    if (request.done < 0) {
      ++expectedFailures_;
    } else {
      ++doneExpected_[static_cast<std::size_t>(request.done)];
    }
    request.armed = false;
    return Ending::normal;
  }

  void runQueues() {
    const std::size_t ran = fakes_.factory->runAll();
    require(ran == queued_, "the active objects ran a different number of completions");
    queued_ = 0;
    require(doneRuns_ == doneExpected_, "a completion ran a different number of times");
    require(fakes_.factory->failedAll() == expectedFailures_,
            "a different number of empty completions threw");
  }

  void onDone(int id) {
    require(!insideModule_.inside(), "a completion ran inside performAction or serverDone");
    ++doneRuns_.at(static_cast<std::size_t>(id));
  }

  template <typename Call>
  Ending call(Call&& work) {
    const CallDepth::Scope inside(insideModule_);
    try {
      work();
    } catch (...) {
      return ending(std::current_exception());
    }
    return Ending::normal;
  }

  static Ending ending(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const InjectedFault& injected) {
      switch (injected.call()) {
        case OutsideCall::start:
          return Ending::injectedStart;
        case OutsideCall::stop:
          return Ending::injectedStop;
        case OutsideCall::enqueue:
          return Ending::injectedEnqueue;
        default:
          return Ending::injectedElsewhere;
      }
    } catch (const std::bad_function_call&) {
      return Ending::spent;
    } catch (const std::logic_error& error) {
      return moduleError(error.what());
    } catch (const std::runtime_error& error) {
      return moduleError(error.what());
    } catch (...) {
      return Ending::other;
    }
  }

  // Which of the module's errors `what` is.
  static Ending moduleError(const char* what) {
    const std::string text(what);
    if (text.find("the engine-information service returned no interface") != std::string::npos) {
      return Ending::noEngineInfo;
    }
    if (text.find("the transition-action connector returned no server") != std::string::npos) {
      return Ending::noConnectorServer;
    }
    if (text.find("is not owned by a std::shared_ptr") != std::string::npos) {
      return Ending::notOwned;
    }
    return Ending::missingServer;
  }

  void checkRequest(std::size_t index) const {
    const ModelRequest& request = model_[index];
    const bool held = static_cast<bool>(fakes_.actions->requests()[index].notification);
    require(held == request.held, "the server holds a request the model let go, or the reverse");
    require(fakes_.actions->armed(index) == (request.held && request.armed),
            "a notification is armed when it should be spent, or the reverse");
    if (!request.held) {
      require(fakes_.actions->requests()[index].watch.expired(),
              "the client kept a notification that the server let go");
    }
  }

  void checkInvariants() {
    if (client_) {
      checkClient(*client_, mine());
    }
    if (moduleClient_ != 0) {
      checkClient(*ModulePeer::client(*module_), model(moduleClient_));
    }
    require(fakes_.actions->requests().size() == model_.size(), "unexpected requests");
    require(fakes_.factory->queuedAll() == queued_, "a different number of completions posted");
    require(traceSeen_ == traceExpected_, "trace records differ from the model");
  }

  static void checkClient(const AConfigureActionClient& client, const ModelClient& model) {
    require(ModulePeer::isConfigured(client) == model.configured,
            "the flag differs from the model");
    require(ModulePeer::hasActionServer(client) == model.hasServer,
            "the action server differs from the model");
    require(ModulePeer::hasEngineInfo(client) == model.hasEngineInfo,
            "the engine-information interface differs from the model");
  }

  FakePlatform fakes_{true};
  FaultStage stage_{fakes_, [this](const qel::platform::Confirmation& c) { onConfirmation(c); }};
  std::optional<ConfigureActionModule> module_;
  qel::iface::kul2::IModule* handle_ = nullptr;
  std::shared_ptr<AConfigureActionClient> client_;
  // Every client made, by number - 1.
  std::vector<std::weak_ptr<AConfigureActionClient>> clients_;
  std::exception_ptr lastInlineFailure_;

  // The model.
  std::vector<ModelClient> modelClients_;
  // The test's client and the module's, by number; 0 for none.
  int clientNumber_ = 0;
  int moduleClient_ = 0;
  bool serveNothing_ = false;
  int confirmations_ = 0;
  int unknownUnregisters_ = 0;
  bool trace_ = false;
  bool reportInsidePending_ = false;
  bool throwAfterPending_ = false;
  std::vector<ModelRequest> model_;
  std::size_t queued_ = 0;
  std::size_t expectedFailures_ = 0;
  std::vector<int> doneRuns_;
  std::vector<int> doneExpected_;
  int traceExpected_ = 0;
  int traceSeen_ = 0;
  const char* traceWord_ = "";
  CallDepth insideModule_;
};

void forwardTrace(const qel::platform::TraceRecord& record) {
  if (current != nullptr) {
    current->onTrace(record);
  }
}

}  // namespace
}  // namespace jeq::reliability

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  qel::platform::setTraceSink(jeq::reliability::forwardTrace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jeq::reliability::Reader input(data, size);
  jeq::reliability::Harness harness;
  harness.run(input);
  harness.finish();
  return 0;
}
