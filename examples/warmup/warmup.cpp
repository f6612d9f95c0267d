// The warm-up module, "WARMUP Module": a transition-action client that has
// work in state 5 once, until a reset (state 1). Its work is a start request
// on the engine's "JeqWarmupAction" server; once the server reports it done,
// the client is warm and runs the caller's completion on its own active
// object.
//
// Threads: the module framework's thread runs the lifecycle steps; the
// transition-action server's threads call the client from registerClient
// until unregisterClient returns; the action server's reporting thread (or
// the thread inside start) runs serverDone; the active object's thread runs
// the completion. The module starts no thread of its own.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/function.hpp>

#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/ao/IAction.h"
#include "qel/iface/ao/IActiveObject.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IActionServer.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/iface/eii/IServerDoneNotification.h"
#include "qel/iface/kul2/Kul2Entry.h"
#include "qel/iface/kul2/Module.h"
#include "trace/dus_trc.h"

namespace {

constexpr int kWarmUpState = 5;
constexpr int kResetState = 1;
constexpr const char* kActionServer = "JeqWarmupAction";

// Carries the caller's completion to the active object, which runs it once,
// on its own thread, and then releases it.
class Completion : public qel::iface::ao::IAction {
 public:
  explicit Completion(boost::function<void()> done) : done_(std::move(done)) {}
  void execute() override { done_(); }

 private:
  boost::function<void()> done_;
};

class WarmupClient : public qel::dvcprx::jeq::ITransitionActionClient,
                     public std::enable_shared_from_this<WarmupClient> {
 public:
  // Module framework's thread, in the connect step.
  WarmupClient()
      : activeObject_(qel::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject()) {}

  // Before registering (connect step) and after unregistering (disconnect
  // step): no call of the transition-action server runs meanwhile.
  void open() {
    engine_ = qel::iface::eii::IEngineInformationInterface::Connect();
    server_ = engine_->getActionServer(kActionServer);
  }
  void close() {
    server_.reset();
    engine_.reset();
  }

  bool evaluateState(int state) override {
    const bool work = state == kWarmUpState && !warm_.load(std::memory_order_acquire);
    if (trace_enabled(2) != 0) {
      dus_trc_log(__FILE__, __LINE__, "WarmupClient::evaluateState", "WARMUP",
                  dus_trc_msg("warm-up %s in state %d", work ? "needed" : "not needed", state));
    }
    return work;
  }

  // Returns at once; the completion runs when the server reports the start.
  void performAction(int /*state*/, const boost::function<void()>& done) override {
    server_->start(std::make_shared<StartDone>(weak_from_this(), done));
  }

  void stateChanged(int state) override {
    if (state == kResetState) {
      warm_.store(false, std::memory_order_release);
    }
  }

 private:
  // The report of one start request: on the reporting thread, maybe inside
  // start, maybe after the module has let the client go (then it does
  // nothing: it holds the client weakly).
  class StartDone : public qel::iface::eii::IServerDoneNotification {
   public:
    StartDone(std::weak_ptr<WarmupClient> client, boost::function<void()> done)
        : client_(std::move(client)), done_(std::move(done)) {}
    void serverDone() override {
      if (const std::shared_ptr<WarmupClient> client = client_.lock()) {
        client->warm_.store(true, std::memory_order_release);
        client->activeObject_->enqueue(std::make_shared<Completion>(done_));
      }
    }

   private:
    std::weak_ptr<WarmupClient> client_;
    boost::function<void()> done_;
  };

  const std::shared_ptr<qel::iface::ao::IActiveObject> activeObject_;
  std::shared_ptr<qel::iface::eii::IEngineInformationInterface> engine_;
  std::shared_ptr<qel::iface::eii::IActionServer> server_;
  std::atomic<bool> warm_{false};
};

class WarmupModule : public qel::iface::kul2::Module {
 public:
  WarmupModule() : Module("WARMUP Module") {}

  // A step that throws is not confirmed; the client made so far is then
  // released here, with its active object.
  void connectModule() override {
    auto client = std::make_shared<WarmupClient>();
    client->open();
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->registerClient(client);
    client_ = std::move(client);
    confirmConnectModule();
  }

  void startModule() override {
    if (trace_enabled(1) != 0) {
      dus_trc_log(__FILE__, __LINE__, "WarmupModule::startModule", "WARMUP",
                  dus_trc_msg("started"));
    }
    Module::startModule();  // The base's step confirms it.
  }

  void disconnectModule() override {
    if (client_) {
      qel::dvcprx::jeq::Connector::getTransitionActionServer()->unregisterClient(client_);
      client_->close();
      client_.reset();
    }
    confirmDisconnectModule();
  }

 private:
  std::shared_ptr<WarmupClient> client_;
};

// Made known to the framework by the library's static initialisation.
WarmupModule gModule;

}  // namespace

extern "C" __attribute__((visibility("default"))) qel::iface::kul2::IModule* GetKul2Module(
    const std::string& name) {
  return qel::iface::kul2::Module::GetModule(name);
}
