// Stateful fuzzer of one AConfigureActionClient and its fakes.
//
// The input is read front to back as a sequence of operations: evaluateState
// and stateChanged with any int, performAction with an empty or a real
// completion, report a held request once or twice, report inside the next
// start or stop, make the next start, stop or enqueue throw, close,
// initialize (with or without an action server), drop the client, make a new
// one, run the active objects' queues, and switch tracing. A small reference
// model predicts each result (verdict, exception, requests made, flag,
// completions posted and run, trace records) and the fuzzer traps on the
// first mismatch. At the end of each input every request still held is
// reported, and all the fakes must be freed.
//
// Everything runs on libFuzzer's thread; the fakes act only when told.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/function.hpp>

#include "configure_action.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/engine_info.h"
#include "qel/platform/trace.h"
#include "support/fake_platform.h"

namespace jeq::reliability {
namespace {

using qel::dvcprx::jeq::AConfigureActionClient;

// Stops the process with the reason; libFuzzer then saves the input.
void require(bool holds, const char* what) {
  if (holds) {
    return;
  }
  std::fprintf(stderr, "client fuzzer: model mismatch: %s\n", what);
  __builtin_trap();
}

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
};

constexpr std::uint8_t kOpCount = 13;

// What a call into the client or a report is expected to end with.
enum class Ending {
  normal,
  missingServer,
  injectedStart,
  injectedStop,
  injectedEnqueue,
  spent,
  other
};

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
    qel::platform::setObjectFactory(fakes_.factory);
    qel::platform::setEngineInformation(fakes_.engine);
    qel::platform::setTraceLevel(0);
    current = this;
    makeClient();
    callInitialize(false);
  }

  ~Harness() {
    current = nullptr;
    qel::platform::setTraceLevel(0);
    qel::platform::setEngineInformation(nullptr);
    qel::platform::setObjectFactory(nullptr);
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
      case Op::failNextRequest:
        fakes_.gate->failNext((input.byte() & 1U) != 0 ? OutsideCall::stop : OutsideCall::start);
        return;
      case Op::failNextEnqueue:
        fakes_.gate->failNext(OutsideCall::enqueue);
        return;
      case Op::close:
        if (client_) {
          client_->close();
          hasServer_ = false;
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
      case Op::toggleTrace:
        trace_ = !trace_;
        qel::platform::setTraceLevel(trace_ ? 2 : 0);
        return;
    }
  }

  void makeClient() {
    client_.reset(new AConfigureActionClient());
    clients_.push_back(client_);
    ++clientNumber_;
    configured_ = false;
    hasServer_ = false;
  }

  void dropClient() {
    if (!client_) {
      return;
    }
    client_.reset();
    require(clients_.back().expired(), "something kept the client alive after its last owner");
  }

  void callInitialize(bool serveNothing) {
    if (!client_) {
      return;
    }
    fakes_.engine->serveNothing(serveNothing);
    client_->initialize();
    hasServer_ = !serveNothing;
    require(client_->hasEngineInfo(), "initialize left no engine-information interface");
  }

  void evaluateState(int state) {
    if (!client_) {
      return;
    }
    const bool expected = state == 3 && !configured_;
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
    const Ending expected = !hasServer_                              ? Ending::missingServer
                            : fakes_.gate->armed(OutsideCall::start) ? Ending::injectedStart
                                                                     : Ending::normal;
    const bool enqueueFails = fakes_.gate->armed(OutsideCall::enqueue);
    const Ending actual = call([&] { client_->performAction(state, done); });
    require(actual == expected, "performAction ended differently from the model");
    if (expected == Ending::missingServer) {
      return;
    }
    addRequest(RequestKind::start, id, expected == Ending::normal, enqueueFails);
  }

  void stateChanged(int state) {
    if (!client_) {
      return;
    }
    const bool acts = configured_ && (state == 1 || state == 7);
    const Ending expected = !acts                                   ? Ending::normal
                            : !hasServer_                           ? Ending::missingServer
                            : fakes_.gate->armed(OutsideCall::stop) ? Ending::injectedStop
                                                                    : Ending::normal;
    const std::size_t before = fakes_.actions->requests().size();
    const bool enqueueFails = fakes_.gate->armed(OutsideCall::enqueue);
    const Ending actual = call([&] { client_->stateChanged(state); });
    require(actual == expected, "stateChanged ended differently from the model");
    if (!acts || expected == Ending::missingServer) {
      require(fakes_.actions->requests().size() == before, "stateChanged made a request");
      return;
    }
    addRequest(RequestKind::stop, -1, expected == Ending::normal, enqueueFails);
  }

  // The client just handed a request to the server. If the server took it
  // normally and was told to, it reported the request inside the call;
  // `enqueueFails` says whether an enqueue was set to fail before the call.
  void addRequest(RequestKind kind, int done, bool accepted, bool enqueueFails) {
    require(fakes_.actions->requests().size() == model_.size() + 1,
            "the client made no request, or more than one");
    require(fakes_.actions->requests().back().kind == kind, "the request is of the wrong kind");
    ModelRequest request;
    request.kind = kind;
    request.client = clientNumber_;
    request.done = done;
    // A request whose start or stop threw must be disarmed at once.
    request.armed = accepted;
    model_.push_back(request);
    const std::size_t index = model_.size() - 1;
    if (accepted && reportInsidePending_) {
      reportInsidePending_ = false;
      const Ending expected = predictReport(model_[index], enqueueFails);
      require(inlineEnding() == expected,
              "a report inside the call ended differently from the model");
      if (expected == Ending::normal) {
        model_[index].held = false;
      }
    }
    require(fakes_.actions->reportInsidePending() == reportInsidePending_,
            "the server reported inside a call the model did not expect");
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
    const bool clientAlive = client_ && request.client == clientNumber_;
    if (!clientAlive) {
      request.armed = false;
      return Ending::normal;
    }
    if (request.kind == RequestKind::stop) {
      configured_ = false;
      request.armed = false;
      return Ending::normal;
    }
    configured_ = true;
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
    require(insideModule_ == 0, "a completion ran inside performAction or serverDone");
    ++doneRuns_.at(static_cast<std::size_t>(id));
  }

  template <typename Call>
  Ending call(Call&& work) {
    const Inside inside(insideModule_);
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
          return Ending::other;
      }
    } catch (const std::bad_function_call&) {
      return Ending::spent;
    } catch (const std::logic_error&) {
      return Ending::missingServer;
    } catch (const std::runtime_error&) {
      return Ending::missingServer;
    } catch (...) {
      return Ending::other;
    }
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

  void checkInvariants() const {
    if (client_) {
      require(client_->isConfigured() == configured_, "the flag differs from the model");
      require(client_->hasActionServer() == hasServer_, "the action server differs from the model");
    }
    require(fakes_.actions->requests().size() == model_.size(), "unexpected requests");
    require(fakes_.factory->queuedAll() == queued_, "a different number of completions posted");
    require(traceSeen_ == traceExpected_, "trace records differ from the model");
  }

  FakePlatform fakes_{true};
  std::shared_ptr<AConfigureActionClient> client_;
  std::vector<std::weak_ptr<AConfigureActionClient>> clients_;
  std::exception_ptr lastInlineFailure_;

  // The model.
  int clientNumber_ = 0;
  bool configured_ = false;
  bool hasServer_ = false;
  bool trace_ = false;
  bool reportInsidePending_ = false;
  std::vector<ModelRequest> model_;
  std::size_t queued_ = 0;
  std::size_t expectedFailures_ = 0;
  std::vector<int> doneRuns_;
  std::vector<int> doneExpected_;
  int traceExpected_ = 0;
  int traceSeen_ = 0;
  const char* traceWord_ = "";
  int insideModule_ = 0;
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
