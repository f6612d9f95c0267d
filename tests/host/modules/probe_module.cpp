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
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
void notePid(pid_t pid) {
  const char* path = std::getenv("JEQ_PROBE_PIDS");  // NOLINT(concurrency-mt-unsafe)
  if (path != nullptr) {
    std::ofstream(path, std::ios::app) << pid << '\n';
  }
}

// Whether JEQ_PROBE_PIDS's file holds a pid: an earlier cycle's worker (or
// a process it started) noted one.
bool anyPidNoted() {
  const char* path = std::getenv("JEQ_PROBE_PIDS");  // NOLINT(concurrency-mt-unsafe)
  struct stat status {};
  return path != nullptr && stat(path, &status) == 0 && status.st_size > 0;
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

// The worker's socket to the supervisor: the one Unix stream socket among
// its descriptors; -1 without one.
int workerSocket() {
  constexpr int kMostDescriptors = 1024;
  for (int fd = 0; fd < kMostDescriptors; ++fd) {
    struct stat status {};
    int type = 0;
    socklen_t size = sizeof type;
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
      return fd;
    }
  }
  return -1;
}

// Writes each of `records` ("kind=text|kind=text") on the worker's socket,
// framed by the host's own encoder; the kind "header" writes only the header
// of a record of text bytes.
void forge(std::string_view records) {
  const int socket = workerSocket();
  std::string bytes;
  while (!records.empty()) {
    const std::size_t bar = records.find('|');
    const std::string_view record = records.substr(0, bar);
    records = bar == std::string_view::npos ? std::string_view() : records.substr(bar + 1);
    const std::size_t equals = record.find('=');
    const std::string_view kind = record.substr(0, equals);
    const std::string_view text =
        equals == std::string_view::npos ? std::string_view() : record.substr(equals + 1);
    if (kind == "header") {
      bytes += static_cast<char>(jeq::host::EventKind::out);
      const unsigned long size = std::stoul(std::string(text));
      for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((size >> (8 * i)) & 0xFFU);
      }
      continue;
    }
#define JEQ_EVENT(name, what)                                          \
  if (kind == #name) {                                                 \
    bytes += jeq::host::encodeFrame(jeq::host::EventKind::name, text); \
  }
#include "common/event_kinds.def"
  }
  for (std::size_t written = 0; socket >= 0 && written < bytes.size();) {
    const ssize_t n = send(socket, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

// Forks a child that stays for a minute, its pid noted: with the socket
// open in a session of its own, or (`closeAll`) with every descriptor
// closed. The child calls only what is safe after a fork of a process with
// threads.
void forkStayingChild(bool closeAll) {
  const pid_t child = fork();
  if (child == 0) {
    if (closeAll) {
      close_range(0, ~0U, 0);
    } else {
      setsid();
    }
    sleep(60);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    _exit(0);
  }
  notePid(child);
}

[[noreturn]] void dieOfSigsegv() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
}

// Writes a line to every descriptor above 2 but the sockets (the worker's own
// one to the supervisor among them).
void writeToEveryDescriptor() {
  static constexpr char kLine[] = "written by the probe module\n";
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && !S_ISSOCK(status.st_mode)) {
      [[maybe_unused]] const ssize_t written = write(fd, kLine, sizeof kLine - 1);
    }
  }
}

// Allocates `text` MiB (or without end when `text` is empty), 1 MiB at a
// time, keeping every block and touching none, so that only the address
// space grows.
void allocate(const std::string& text) {
  static std::vector<std::unique_ptr<char[]>> kept;
  const unsigned long mib = text.empty() ? ~0UL : std::stoul(text);
  kept.reserve(1U << 16U);
  for (unsigned long n = 0; n < mib; ++n) {
    // NOLINTNEXTLINE(modernize-make-unique): make_unique would touch the block
    kept.emplace_back(new char[std::size_t{1} << 20U]);
  }
}

// Whether `misbehaviour` is the one chosen, at `place`.
bool chosen(Misbehaviour misbehaviour, std::string_view place) {
  return probe().misbehaviour == misbehaviour && probe().place == place;
}

// Confirms lifecycle step `step` of the probe as the module can: through
// confirmConnectModule or confirmDisconnectModule, or the base's step.
void confirmStep(std::string_view step);

// Does the chosen misbehaviour if `place` is the chosen place; answers
// whether the call goes on as the configure module's.
bool at(std::string_view place) {
  const Probe& chosen = probe();
  if (chosen.misbehaviour == Misbehaviour::none || chosen.place != place) {
    return true;
  }
  switch (chosen.misbehaviour) {
    case Misbehaviour::none:
      return true;
    case Misbehaviour::hang:
      hangForGood();
    case Misbehaviour::spin:
      spinForGood();
    case Misbehaviour::exit_one:
      _exit(1);
    case Misbehaviour::crash:
      dieOfSigsegv();
    case Misbehaviour::write_descriptors:
      writeToEveryDescriptor();
      return true;
    case Misbehaviour::thread_exit:
      pthread_exit(nullptr);
    case Misbehaviour::confirm:
      confirmStep(chosen.argument);
      return true;
    case Misbehaviour::skip_base:
      return false;
    case Misbehaviour::allocate:
      allocate(chosen.argument);
      return true;
    case Misbehaviour::done_twice:
    case Misbehaviour::forget_unregister:
    case Misbehaviour::keep_client:
      return true;
    case Misbehaviour::forge:
      forge(chosen.argument);
      return true;
    case Misbehaviour::forge_and_exit:
      forge(chosen.argument);
      _exit(1);
    case Misbehaviour::forge_and_hang:
      forge(chosen.argument);
      hangForGood();
    case Misbehaviour::child_keeping_socket:
      forkStayingChild(false);
      return true;
    case Misbehaviour::child_closing_fds:
      forkStayingChild(true);
      return true;
    case Misbehaviour::shutdown_socket:
      shutdown(workerSocket(), SHUT_RDWR);
      return true;
    case Misbehaviour::close_all_fds:
      close_range(0, ~0U, 0);
      return true;
    case Misbehaviour::exec_sleep:
      notePid(getpid());
      execlp("sleep", "sleep", chosen.argument.c_str(), static_cast<char*>(nullptr));
      _exit(1);
    case Misbehaviour::signal_host:
      kill(getppid(), std::stoi(chosen.argument));
      hangForGood();
    case Misbehaviour::note_and_hang:
      notePid(getpid());
      hangForGood();
    case Misbehaviour::unblock_sigint_and_hang: {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
      notePid(getpid());
      hangForGood();
    }
    case Misbehaviour::crash_from_second_cycle: {
      const bool later = anyPidNoted();
      notePid(getpid());
      if (later) {
        dieOfSigsegv();
      }
      return true;
    }
  }
  return true;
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
    if (chosen(Misbehaviour::done_twice, "performAction")) {
      client_->performAction(state, [done] {
        done();
        done();
      });
      return;
    }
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
    if (at("initModule")) {
      Module::initModule();
    }
  }
  void infraRegisterModule() override {
    if (at("infraRegisterModule")) {
      Module::infraRegisterModule();
    }
  }
  void registerModule() override {
    if (at("registerModule")) {
      Module::registerModule();
    }
  }
  void connectModule() override {
    if (!at("connectModule")) {
      return;
    }
    // NOLINTNEXTLINE(modernize-make-shared): as the configure module makes it
    std::shared_ptr<AConfigureActionClient> created(new AConfigureActionClient());
    created->initialize();
    client_ = std::make_shared<ProbeClient>(std::move(created));
    qel::dvcprx::jeq::Connector::getTransitionActionServer()->registerClient(client_);
    confirmConnectModule();
  }
  void recoverInternalModule() override {
    if (at("recoverInternalModule")) {
      Module::recoverInternalModule();
    }
  }
  void recoverSynchronizeModule() override {
    if (at("recoverSynchronizeModule")) {
      Module::recoverSynchronizeModule();
    }
  }
  void recoverCleanupModule() override {
    if (at("recoverCleanupModule")) {
      Module::recoverCleanupModule();
    }
  }
  void startupExternalModule() override {
    if (at("startupExternalModule")) {
      Module::startupExternalModule();
    }
  }
  void prepareModule() override {
    if (at("prepareModule")) {
      Module::prepareModule();
    }
  }
  void startModule() override {
    if (at("startModule")) {
      Module::startModule();
    }
  }
  void stopModule() override {
    if (at("stopModule")) {
      Module::stopModule();
    }
  }
  void infraStopModule() override {
    if (at("infraStopModule")) {
      Module::infraStopModule();
    }
  }
  void disconnectModule() override {
    if (!at("disconnectModule")) {
      return;
    }
    if (client_) {
      if (!chosen(Misbehaviour::forget_unregister, "disconnectModule")) {
        qel::dvcprx::jeq::Connector::getTransitionActionServer()->unregisterClient(client_);
      }
      if (!chosen(Misbehaviour::keep_client, "disconnectModule")) {
        client_->inner()->close();
        client_.reset();
      }
    }
    confirmDisconnectModule();
  }
  void terminateModule() override {
    if (at("terminateModule")) {
      Module::terminateModule();
    }
  }

 private:
  std::shared_ptr<ProbeClient> client_;
};

ProbeModule theModule;

void confirmStep(std::string_view step) {
  if (step == "connectModule") {
    theModule.confirmConnectModule();
  } else if (step == "disconnectModule") {
    theModule.confirmDisconnectModule();
  } else if (step == "startModule") {
    theModule.Module::startModule();
  } else if (step == "stopModule") {
    theModule.Module::stopModule();
  }
}

}  // namespace

extern "C" JEQ_EXPORT qel::iface::kul2::IModule* GetKul2Module(const std::string& name) {
  at("entry");
  return Module::GetModule(name);
}
