/*
 * Checks that a module confirms each lifecycle step once and from inside it, and words every
 * breach for the user. The constructor installs an observer that passes confirmations to
 * Notes::observe(), which compares them with the running step. The caller announces a step with
 * beginStep() before it runs and collects the breaches with takeBreaches(). Both sides share Notes
 * under its mutex.
 */
#include "worker/confirmation_check.h"

#include <utility>

namespace jeq::host {

using qel::platform::LifecycleStep;

std::string confirmerOf(LifecycleStep step) {
  switch (step) {
// The .def file expands to one case per step. It has to undefine both macros itself, since
// howToConfirm() defines them again with other bodies.
#define QEL_LIFECYCLE_STEP(name) \
  case LifecycleStep::name:      \
    return "the base's Module::" #name "()";
#define QEL_LIFECYCLE_STEP_CONFIRMED_BY(name, confirmer) \
  case LifecycleStep::name:                              \
    return #confirmer;
#include "qel/platform/lifecycle_steps.def"
  }
  // Reached by a value that matches no entry of the list.
  return "an unknown confirmation";
}

std::string howToConfirm(LifecycleStep step) {
  switch (step) {
#define QEL_LIFECYCLE_STEP(name) \
  case LifecycleStep::name:      \
    return "call the base's Module::" #name "() from your override";
#define QEL_LIFECYCLE_STEP_CONFIRMED_BY(name, confirmer) \
  case LifecycleStep::name:                              \
    return "call " #confirmer "() from inside " #name;
#include "qel/platform/lifecycle_steps.def"
  }
  return "confirm the step from inside it";
}

ConfirmationCheck::ConfirmationCheck(std::string module, int cycle)
    : notes_(std::make_shared<Notes>(std::move(module), cycle)) {
  // The observer holds its own reference to the notes, so they outlive this object if the observer
  // does.
  qel::platform::setConfirmationObserver(
      [notes = notes_](const qel::platform::Confirmation& confirmation) {
        notes->observe(confirmation);
      });
}

ConfirmationCheck::~ConfirmationCheck() { qel::platform::setConfirmationObserver({}); }

void ConfirmationCheck::beginStep(LifecycleStep step) {
  const std::lock_guard<std::mutex> lock(notes_->mutex);
  notes_->latest = step;
  // Without this reset, the next step's first confirmation would count as a second one.
  notes_->confirmations = 0;
}

std::vector<std::string> ConfirmationCheck::takeBreaches() {
  const std::lock_guard<std::mutex> lock(notes_->mutex);
  return std::exchange(notes_->breaches, {});
}

// Inside the initialisers `cycle` is the parameter: 2 gives the text " (cycle 2); ", ready to join
// the two halves of a message.
ConfirmationCheck::Notes::Notes(std::string module, int cycle)
    : module(std::move(module)), cycle(" (cycle " + std::to_string(cycle) + "); ") {}

void ConfirmationCheck::Notes::observe(const qel::platform::Confirmation& confirmation) {
  // Read without the lock: the module's name does not change after construction.
  if (confirmation.module != module) {
    return;
  }
  const LifecycleStep confirmed = confirmation.confirmed;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!confirmation.running) {
    // `latest` is empty until the first beginStep(), and the message then names no step.
    breaches.push_back(confirmerOf(confirmed) + " was called between steps" +
                       (latest ? std::string(", after ") + qel::platform::stepName(*latest) : "") +
                       cycle +
                       "a module confirms a step only from inside it, before the step returns");
  } else if (*confirmation.running != confirmed) {
    breaches.push_back(confirmerOf(confirmed) + " was called during " +
                       qel::platform::stepName(*confirmation.running) + cycle +
                       "a module confirms only the step that runs, from inside it");
  } else if (++confirmations == 2) {
    // Added at exactly the second confirmation, so a third or fourth adds no further breach.
    breaches.push_back(std::string(qel::platform::stepName(confirmed)) + " was confirmed twice" +
                       cycle + "confirm each step once");
  }
}

}  // namespace jeq::host
