// ConfirmationCheck: the module's confirmations, checked against the step
// that runs, whatever the scenario says.
//
// It watches every confirmation the framework receives for one module (as
// the framework's confirmation observer) and notes each that breaks the
// rule "a step is confirmed once, from inside it": a step confirmed twice, a
// confirmation of a step other than the running one, and one made between
// steps. The framework itself accepts the first and ignores the others.
//
// Lifetime: one at a time; it is the observer from its construction to its
// destruction. The observer shares what it notes with the check, so that a
// confirmation still being observed when the check goes is harmless.
//
// Thread safety: the framework calls the observer on the confirming thread,
// which may be any; beginStep and takeBreaches are for the lifecycle
// thread. What is noted is guarded by its own mutex.
#ifndef JEQ_HOST_WORKER_CONFIRMATION_CHECK_H
#define JEQ_HOST_WORKER_CONFIRMATION_CHECK_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/platform/module_framework.h"

namespace jeq::host {

// How the module confirms `step`: "confirmConnectModule" for a step that a
// derived module confirms itself, "the base's Module::startModule()" for
// one that the base's operation confirms.
std::string confirmerOf(qel::platform::LifecycleStep step);

// What a module whose `step` returned unconfirmed must do, e.g. "call the
// base's Module::startModule() from your override".
std::string howToConfirm(qel::platform::LifecycleStep step);

class ConfirmationCheck {
 public:
  // Watches the confirmations of the module named `module` of cycle `cycle`.
  ConfirmationCheck(std::string module, int cycle);
  ConfirmationCheck(const ConfirmationCheck&) = delete;
  ConfirmationCheck& operator=(const ConfirmationCheck&) = delete;
  ~ConfirmationCheck();

  // `step` is about to run.
  void beginStep(qel::platform::LifecycleStep step);

  // The breaches seen since the last call, one message each, e.g.
  // "connectModule was confirmed twice (cycle 1); ...".
  std::vector<std::string> takeBreaches();

 private:
  struct Notes {
    Notes(std::string module, int cycle);
    void observe(const qel::platform::Confirmation& confirmation);

    const std::string module;
    // " (cycle N); ", for the messages.
    const std::string cycle;
    std::mutex mutex;
    // All below guarded by mutex.
    // The latest step begun; empty before the first.
    std::optional<qel::platform::LifecycleStep> latest;
    // How often the latest step confirmed itself while it ran.
    int confirmations = 0;
    std::vector<std::string> breaches;
  };

  const std::shared_ptr<Notes> notes_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_CONFIRMATION_CHECK_H
