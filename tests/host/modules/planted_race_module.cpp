// A small transition-action module with one race planted, chosen by the
// JEQ_PLANTED_<name> definition it is built with (see planted_races.def);
// JEQ_PLANTED_none is its correct twin. Each registers the module
// "JEQ_TA_CONFIGURE Module" with one client that configures at state 3
// through "JeqConfigureAction" and resets at 1 and 7, as the real one does.
//
// Threads: the transition-action server's threads call the client; the
// action server's reporting thread (or the caller, inside start or stop)
// runs the callbacks; the client's active object runs the completions.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/iface/kul2/Module.h"

#define JEQ_EXPORT __attribute__((visibility("default")))

namespace {

#if defined(JEQ_PLANTED_plain_configured_flag)
using Flag = bool;
#else
using Flag = std::atomic<bool>;
#endif

#if defined(JEQ_PLANTED_plain_mutex_around_start)
using StartMutex = std::mutex;
#else
using StartMutex = std::recursive_mutex;
#endif

// Calls its callback once; a second report throws, as an empty call does.
class Notification : public qel::iface::eii::IServerDoneNotification {
 public:
  explicit Notification(std::function<void()> callback) : callback_(std::move(callback)) {}
  void serverDone() override {
    std::function<void()> callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback) {
      throw std::bad_function_call();
    }
    callback();
  }

 private:
  std::function<void()> callback_;
};

// Runs a completion on the active object's thread.
class Completion : public qel::iface::ao::IAction {
 public:
  explicit Completion(boost::function<void()> done) : done_(std::move(done)) {}
  void execute() override { done_(); }

 private:
  const boost::function<void()> done_;
};

class RaceClient : public qel::dvcprx::jeq::ITransitionActionClient,
                   public std::enable_shared_from_this<RaceClient> {
 public:
  RaceClient()
      : activeObject_(qel::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject()) {}

  // The shared client: its deleter drops what the client holds and marks it
  // released, keeping its memory (until the library is unloaded) so that a
  // callback that reaches it afterwards can tell.
  static std::shared_ptr<RaceClient> make() {
    return {new RaceClient, [](RaceClient* client) {
              client->activeObject_.reset();
              client->server_.reset();
              client->released_.store(true);
              released().emplace_back(client);
            }};
  }

  void initialize() {
    server_ = qel::iface::eii::IEngineInformationInterface::Connect()->getActionServer(
        "JeqConfigureAction");
  }
  void close() { server_.reset(); }

  bool evaluateState(int state) override { return state == 3 && !configured_; }

  void performAction(int /*state*/, const boost::function<void()>& done) override {
    const std::lock_guard<StartMutex> lock(startMutex_);
#if defined(JEQ_PLANTED_one_completion_slot)
    slot_ = done;
    auto notification = std::make_shared<Notification>(callback([](RaceClient& client) {
      client.configured_ = true;
      client.post(client.slot_);
    }));
#elif defined(JEQ_PLANTED_reset_completes_start)
    {
      const std::lock_guard<std::mutex> pendingLock(pendingMutex_);
      pending_ = done;
    }
    auto notification = std::make_shared<Notification>(callback([](RaceClient& client) {
      client.configured_ = true;
      if (const boost::function<void()> pending = client.takePending()) {
        client.post(pending);
      }
    }));
#else
    auto notification = std::make_shared<Notification>(callback([done](RaceClient& client) {
#if defined(JEQ_PLANTED_plain_mutex_around_start)
      const std::lock_guard<StartMutex> again(client.startMutex_);
#endif
      client.configured_ = true;
      client.post(done);
    }));
#endif
    server_->start(std::move(notification));
  }

  void stateChanged(int state) override {
#if defined(JEQ_PLANTED_reset_completes_start)
    if (state == 1 || state == 7) {
      if (const boost::function<void()> pending = takePending()) {
        post(pending);
      }
    }
#endif
    if ((state == 1 || state == 7) && configured_) {
      server_->stop(std::make_shared<Notification>(
          callback([](RaceClient& client) { client.configured_ = false; })));
    }
  }

 private:
  // Memory of released clients, freed when the library is unloaded.
  static std::vector<std::unique_ptr<RaceClient>>& released() {
    static std::vector<std::unique_ptr<RaceClient>> clients;
    return clients;
  }

  // A notification's callback that runs `body` on this client, if it is
  // still there.
  std::function<void()> callback(std::function<void(RaceClient&)> body) {
#if defined(JEQ_PLANTED_callback_after_release)
    return [this, body = std::move(body)] {
      if (released_.load()) {
        std::fprintf(stderr, "planted race: a callback reached the client after its release\n");
        std::abort();
      }
      body(*this);
    };
#else
    return [self = weak_from_this(), body = std::move(body)] {
      if (const std::shared_ptr<RaceClient> client = self.lock()) {
        body(*client);
      }
    };
#endif
  }

  void post(const boost::function<void()>& done) {
    activeObject_->enqueue(std::make_shared<Completion>(done));
  }

#if defined(JEQ_PLANTED_reset_completes_start)
  boost::function<void()> takePending() {
    const std::lock_guard<std::mutex> lock(pendingMutex_);
    boost::function<void()> pending = pending_;
    pending_.clear();
    return pending;
  }
  std::mutex pendingMutex_;
  boost::function<void()> pending_;
#endif
#if defined(JEQ_PLANTED_one_completion_slot)
  boost::function<void()> slot_;
#endif

  std::shared_ptr<qel::iface::ao::IActiveObject> activeObject_;
  std::shared_ptr<qel::iface::eii::IActionServer> server_;
  StartMutex startMutex_;
  Flag configured_{false};
  std::atomic<bool> released_{false};
};

class RaceModule : public qel::iface::kul2::Module {
 public:
  RaceModule() : Module("JEQ_TA_CONFIGURE Module") {}

  void connectModule() override {
    client_ = RaceClient::make();
    client_->initialize();
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->registerClient(client_);
    confirmConnectModule();
  }

  void disconnectModule() override {
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->unregisterClient(client_);
    client_->close();
    client_.reset();
    confirmDisconnectModule();
  }

 private:
  std::shared_ptr<RaceClient> client_;
};

RaceModule theModule;

}  // namespace

extern "C" JEQ_EXPORT qel::iface::kul2::IModule* GetKul2Module(const std::string& name) {
  return qel::iface::kul2::Module::GetModule(name);
}
