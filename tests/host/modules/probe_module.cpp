// The probe module: the configure module's own classes behind a module and a
// client that misbehave in one way, at one place, both chosen at run time, so
// that one library rehearses every way a module can go wrong.
//
//   JEQ_PROBE=<misbehaviour>@<place>[@<argument>]
//
// <misbehaviour> is a row of probe_misbehaviours.def; <place> is a lifecycle
// step (connectModule, startModule, ...), a client call (evaluateState,
// performAction, stateChanged) or "entry" (GetKul2Module); <argument> is the
// misbehaviour's own, where it takes one. JEQ_PROBE_PIDS, when set, names a
// file to which every process the probe starts appends its pid, one a line,
// for the test to check that none outlives the host. Without JEQ_PROBE the
// probe is the configure module: "JEQ_TA_CONFIGURE Module", the same client,
// the same answers.
//
// Threads: the framework's thread runs the steps, the transition-action
// server's the client calls; the probe adds none of its own unless its
// misbehaviour is to.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_stream.h"
#include "configure_action.h"
#include "configure_action_module.h"
#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/kul2/Module.h"

#define JEQ_EXPORT __attribute__((visibility("default")))

namespace {

using qel::dvcprx::jeq::AConfigureActionClient;
using qel::dvcprx::jeq::ITransitionActionClient;
using qel::iface::kul2::Module;

enum class Misbehaviour {
#define JEQ_PROBE_MISBEHAVIOUR(name, what) name,
#include "probe_misbehaviours.def"
};

struct Probe {
  Misbehaviour misbehaviour = Misbehaviour::none;
  std::string place;
  std::string argument;
};

// The probe JEQ_PROBE asks for; none when it is unset or names no row.
Probe readProbe() {
  const char* text = std::getenv("JEQ_PROBE");  // NOLINT(concurrency-mt-unsafe): load time
  Probe probe;
  if (text == nullptr) {
    return probe;
  }
  const std::string_view whole(text);
  const std::size_t at = whole.find('@');
  const std::string_view name = whole.substr(0, at);
  if (at != std::string_view::npos) {
    const std::string_view rest = whole.substr(at + 1);
    const std::size_t second = rest.find('@');
    probe.place = std::string(rest.substr(0, second));
    if (second != std::string_view::npos) {
      probe.argument = std::string(rest.substr(second + 1));
    }
  }
#define JEQ_PROBE_MISBEHAVIOUR(row, what)   \
  if (name == #row) {                       \
    probe.misbehaviour = Misbehaviour::row; \
  }
#include "probe_misbehaviours.def"
  return probe;
}

const Probe& probe() {
  static const Probe chosen = readProbe();
  return chosen;
}

// Notes `pid` in JEQ_PROBE_PIDS's file, if there is one.
[[maybe_unused]] void notePid(pid_t pid) {
  const char* path = std::getenv("JEQ_PROBE_PIDS");  // NOLINT(concurrency-mt-unsafe)
  if (path != nullptr) {
    std::ofstream(path, std::ios::app) << pid << '\n';
  }
}

[[noreturn]] void hangForGood() {
  for (;;) {
    pause();
  }
}

[[noreturn]] void spinForGood() {
  for (volatile unsigned long turns = 0;; turns = turns + 1) {
  }
}

[[noreturn]] void dieOfSigsegv() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
}

// Writes the frames of the host's own encoder on every socket the process
// holds (the worker's one), each in one send.
void forgeRecords() {
  const std::string frames =
      jeq::host::encodeFrame(jeq::host::EventKind::timeline, R"({"name":"forged"}])") +
      jeq::host::encodeFrame(jeq::host::EventKind::out,
                             "\x1b]0;forged title\x07\x1b[2J\nsummary: 1 cycle; forged; exit 0");
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
      [[maybe_unused]] const ssize_t sent = send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
    }
  }
}

// Does the chosen misbehaviour if `place` is the chosen place.
void at(std::string_view place) {
  const Probe& chosen = probe();
  if (chosen.misbehaviour == Misbehaviour::none || chosen.place != place) {
    return;
  }
  switch (chosen.misbehaviour) {
    case Misbehaviour::none:
      return;
    case Misbehaviour::hang:
      hangForGood();
    case Misbehaviour::spin:
      spinForGood();
    case Misbehaviour::exit_one:
      _exit(1);
    case Misbehaviour::forge_records:
      forgeRecords();
      return;
    case Misbehaviour::crash:
      dieOfSigsegv();
  }
}

// The configure module's client, with the probe's place before each call.
class ProbeClient : public ITransitionActionClient {
 public:
  explicit ProbeClient(std::shared_ptr<AConfigureActionClient> client)
      : client_(std::move(client)) {}

  bool evaluateState(int state) override {
    at("evaluateState");
    return client_->evaluateState(state);
  }
  void performAction(int state, const boost::function<void()>& done) override {
    at("performAction");
    client_->performAction(state, done);
  }
  void stateChanged(int state) override {
    at("stateChanged");
    client_->stateChanged(state);
  }

  [[nodiscard]] const std::shared_ptr<AConfigureActionClient>& inner() const { return client_; }

 private:
  std::shared_ptr<AConfigureActionClient> client_;
};

// The configure module's steps, with the probe's place before each.
class ProbeModule : public Module {
 public:
  ProbeModule() : Module(qel::dvcprx::jeq::ConfigureActionModule::kName) {}

  void initModule() override {
    at("initModule");
    Module::initModule();
  }
  void infraRegisterModule() override {
    at("infraRegisterModule");
    Module::infraRegisterModule();
  }
  void registerModule() override {
    at("registerModule");
    Module::registerModule();
  }
  void connectModule() override {
    at("connectModule");
    // NOLINTNEXTLINE(modernize-make-shared): as the configure module makes it
    std::shared_ptr<AConfigureActionClient> created(new AConfigureActionClient());
    created->initialize();
    client_ = std::make_shared<ProbeClient>(std::move(created));
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->registerClient(client_);
    confirmConnectModule();
  }
  void recoverInternalModule() override {
    at("recoverInternalModule");
    Module::recoverInternalModule();
  }
  void recoverSynchronizeModule() override {
    at("recoverSynchronizeModule");
    Module::recoverSynchronizeModule();
  }
  void recoverCleanupModule() override {
    at("recoverCleanupModule");
    Module::recoverCleanupModule();
  }
  void startupExternalModule() override {
    at("startupExternalModule");
    Module::startupExternalModule();
  }
  void prepareModule() override {
    at("prepareModule");
    Module::prepareModule();
  }
  void startModule() override {
    at("startModule");
    Module::startModule();
  }
  void stopModule() override {
    at("stopModule");
    Module::stopModule();
  }
  void infraStopModule() override {
    at("infraStopModule");
    Module::infraStopModule();
  }
  void disconnectModule() override {
    at("disconnectModule");
    if (client_) {
      qel::dvcprx::jeq::Connector::getTransitionActionServer()->unregisterClient(client_);
      client_->inner()->close();
      client_.reset();
    }
    confirmDisconnectModule();
  }
  void terminateModule() override {
    at("terminateModule");
    Module::terminateModule();
  }

 private:
  std::shared_ptr<ProbeClient> client_;
};

ProbeModule theModule;

}  // namespace

extern "C" JEQ_EXPORT qel::iface::kul2::IModule* GetKul2Module(const std::string& name) {
  at("entry");
  return Module::GetModule(name);
}
