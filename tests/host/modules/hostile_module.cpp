// A module library that misbehaves in one way, chosen by the JEQ_HOSTILE_<name>
// definition it is built with (see hostile_modules.def). Each registers the
// module "JEQ_TA_CONFIGURE Module", as the real one does.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/kul2/Module.h"
#if defined(JEQ_HOSTILE_idle_policy_in_connect)
#include "qel/platform/idle_policy.h"
#endif

// Keeps the entry symbol visible to dlsym even when the library is built with hidden visibility.
#define JEQ_EXPORT __attribute__((visibility("default")))

namespace {

using qel::iface::kul2::Module;

#if defined(JEQ_HOSTILE_idle_policy_in_connect)
// The word of jeq-host's --idle-policy for the settings that active objects
// made now would get.
const char* idlePolicyWord() {
  switch (qel::platform::idlePolicySettings().mode) {
    case qel::platform::IdlePolicySettings::Mode::kAdaptive:
      return "adaptive";
    case qel::platform::IdlePolicySettings::Mode::kAlways:
      return "always";
    case qel::platform::IdlePolicySettings::Mode::kNever:
      return "never";
  }
  return "unknown";
}
#endif

// The default action is restored first so that a handler already installed cannot take the signal.
// abort() keeps the noreturn promise should raise() return, as it does while SIGSEGV is blocked.
[[noreturn, maybe_unused]] void dieOfSigsegv() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
}

// Verdict: work in state 3. Its completion runs inside performAction, or in
// the stateChanged that follows.
class HostileClient : public qel::dvcprx::jeq::ITransitionActionClient {
 public:
  bool evaluateState(int state) override { return state == 3; }
  void performAction(int /*state*/, const boost::function<void()>& done) override {
#if defined(JEQ_HOSTILE_done_off_active_object)
    done();
#else
    // Kept until the next stateChanged, so performAction returns with its work still unreported.
    pending_ = done;
#endif
  }
  void stateChanged(int /*state*/) override {
    if (pending_) {
      // The completion is copied out and the member cleared before the call. If done() led back
      // into stateChanged, pending_ would be empty and the completion would not run twice.
      const boost::function<void()> done = pending_;
      pending_.clear();
      done();
    }
  }

 private:
  boost::function<void()> pending_;
};

class HostileModule : public Module {
 public:
  // Runs while the library's static objects are constructed, so a build that exits or crashes here
  // does so inside the load, before GetKul2Module can be looked up.
  HostileModule() : Module("JEQ_TA_CONFIGURE Module") {
#if defined(JEQ_HOSTILE_exit_at_load)
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the misbehaviour rehearsed
#elif defined(JEQ_HOSTILE_crash_at_load)
    dieOfSigsegv();
#endif
  }
  void connectModule() override {
#if defined(JEQ_HOSTILE_thread_left_running)
    // The detached thread runs code of this library and never ends, so it is still there when the
    // library is to be unloaded. pause() returns after a handled signal, hence the loop.
    std::thread([] {
      for (;;) {
        pause();
      }
    }).detach();
#elif defined(JEQ_HOSTILE_hang_in_connect)
    for (;;) {
      pause();
    }
#elif defined(JEQ_HOSTILE_unconfirmed_connect)
    return;
#elif defined(JEQ_HOSTILE_connect_fails_once)
    // The marker file outlives the cycle's process: only the first cycle
    // finds it missing.
    const char* marker = std::getenv("JEQ_HOSTILE_MARKER");  // NOLINT(concurrency-mt-unsafe)
    // The marker is made before the throw, so the next cycle finds it and connects. Without the
    // variable set, the first cycle connects too.
    if (marker != nullptr && !std::ifstream(marker)) {
      const std::ofstream made(marker);
      throw std::runtime_error("first connect refused");
    }
#elif defined(JEQ_HOSTILE_idle_policy_in_connect)
    // The exception's text carries the policy word out to whoever reports the failed connect.
    throw std::runtime_error(std::string("idle policy at connect: ") + idlePolicyWord());
#elif defined(JEQ_HOSTILE_done_off_active_object) || defined(JEQ_HOSTILE_done_in_next_state)
    client_ = std::make_shared<HostileClient>();
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->registerClient(client_);
#endif
    confirmConnectModule();
  }

  void disconnectModule() override {
    // Only the builds that register a client set client_; the others go straight to the
    // confirmation.
    if (client_) {
      qel::dvcprx::jeq::Connector::getTransitionActionServer()->unregisterClient(client_);
      client_.reset();
    }
    confirmDisconnectModule();
  }

  void stopModule() override {
#if defined(JEQ_HOSTILE_hang_in_stop)
    for (;;) {
      pause();
    }
#endif
    Module::stopModule();
  }

  void startModule() override {
#if defined(JEQ_HOSTILE_throw_int_in_start)
    // An int is not derived from std::exception, so a handler for that type alone does not catch
    // it.
    throw 42;
#endif
    Module::startModule();
  }

 private:
  std::shared_ptr<HostileClient> client_;
};

HostileModule theModule;

#if defined(JEQ_HOSTILE_crash_at_unload)
// Defined after theModule in the same file, so it is destroyed first: the crash comes while
// theModule still exists.
struct DiesAtUnload {
  DiesAtUnload() = default;
  DiesAtUnload(const DiesAtUnload&) = delete;
  DiesAtUnload& operator=(const DiesAtUnload&) = delete;
  ~DiesAtUnload() { dieOfSigsegv(); }
} diesAtUnload;
#endif

#if defined(JEQ_HOSTILE_other_name)
struct OtherModule : Module {
  OtherModule() : Module("OTHER Module") {}
} otherModule;
#endif

}  // namespace

#if defined(JEQ_HOSTILE_data_entry)
// dlsym finds this name as it would the function's, but the address is that of data.
extern "C" JEQ_EXPORT const char GetKul2Module[16] = "not a function";
#else
extern "C" JEQ_EXPORT qel::iface::kul2::IModule* GetKul2Module(const std::string& name) {
#if defined(JEQ_HOSTILE_exit_in_entry)
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the misbehaviour rehearsed
#elif defined(JEQ_HOSTILE_throw_int_in_entry)
  throw 42;
#elif defined(JEQ_HOSTILE_bogus_handle)
  static char notAHandle[64];
  // The pointer is not null, so a null check passes. The array is static, so the address stays
  // valid after the return.
  return reinterpret_cast<qel::iface::kul2::IModule*>(notAHandle);
#elif defined(JEQ_HOSTILE_other_name)
  return Module::GetModule(name == "OTHER Module" ? "JEQ_TA_CONFIGURE Module" : "OTHER Module");
#endif
  return Module::GetModule(name);
}
#endif
