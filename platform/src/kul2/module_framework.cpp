// The module framework stand-in: the registry of known modules and the
// framework's record of each module (its handle and step state).
//
// The registry is created on first use and never destroyed, so that modules
// may register from any library's static initialisation and unregister from
// its static destruction, in whatever order the libraries come and go. The
// confirmation observer lives the same way, for the same reason.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/iface/kul2/Module.h"
#include "qel/platform/module_framework.h"
#include "trace/dus_trc.h"

namespace qel::iface::kul2 {

using qel::platform::LifecycleStep;

// The framework's record of one module and the handle that GetModule answers.
// Steps run one at a time (the framework's rule); the step state is atomic
// all the same so that a confirmation from a stray thread is merely counted.
class ModuleRecord final : public IModule {
 public:
  ModuleRecord(Module& module, std::string name) : module_(module), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const override { return name_; }

  bool runStep(LifecycleStep step) override;

  [[nodiscard]] std::size_t strayConfirmations() const override {
    return strayConfirmations_.load(std::memory_order_relaxed);
  }

  // Accepts a confirmation of `step` if that step is running; counts it as
  // stray otherwise.
  void confirm(LifecycleStep step);

  // Whether the registry took this record (false for a refused duplicate).
  // Written once, by the Module constructor, before the record is reachable.
  bool registered = false;

 private:
  // Calls the module's virtual operation for `step`.
  void dispatch(LifecycleStep step);

  static constexpr int kNoStep = -1;

  // The module this record belongs to; outlives the record.
  Module& module_;
  const std::string name_;
  // The running step as an int, or kNoStep between steps.
  std::atomic<int> runningStep_{kNoStep};
  // Whether the running step has been confirmed.
  std::atomic<bool> confirmed_{false};
  std::atomic<std::size_t> strayConfirmations_{0};
};

namespace {

// The modules known now, in registration order.
class Registry {
 public:
  // Registers `record` unless its name is known already; answers whether it
  // did.
  bool add(ModuleRecord& record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(record.name()) != nullptr) {
      ++duplicates_;
      return false;
    }
    records_.push_back(&record);
    return true;
  }

  void remove(const ModuleRecord& record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(std::remove(records_.begin(), records_.end(), &record), records_.end());
  }

  ModuleRecord* find(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(name);
  }

  std::vector<std::string> names() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    result.reserve(records_.size());
    for (const ModuleRecord* record : records_) {
      result.push_back(record->name());
    }
    return result;
  }

  std::size_t duplicates() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
  }

 private:
  [[nodiscard]] ModuleRecord* findLocked(const std::string& name) const {
    const auto it = std::find_if(records_.begin(), records_.end(),
                                 [&name](const ModuleRecord* r) { return r->name() == name; });
    return it == records_.end() ? nullptr : *it;
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<ModuleRecord*> records_;
  // Guarded by mutex_.
  std::size_t duplicates_ = 0;
};

// Never destroyed: modules unregister during static destruction.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// The host's confirmation observer. Shared, so that a confirmation can hold
// it while it runs without copying it (which could allocate).
struct ObserverSlot {
  std::mutex mutex;
  // Guarded by mutex; null when no observer is installed.
  std::shared_ptr<const qel::platform::ConfirmationObserver> observer;
};

// Never destroyed, like the registry.
ObserverSlot& observerSlot() {
  static auto* slot = new ObserverSlot;
  return *slot;
}

// Hands the confirmation to the observer, if one is installed. The observer
// runs without the slot's lock, so that it may call into the framework.
void observeConfirmation(const std::string& module, LifecycleStep confirmed, int running) {
  std::shared_ptr<const qel::platform::ConfirmationObserver> observer;
  {
    ObserverSlot& slot = observerSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    observer = slot.observer;
  }
  if (!observer) {
    return;
  }
  qel::platform::Confirmation confirmation{module, confirmed, std::nullopt};
  if (running >= 0) {
    confirmation.running = static_cast<LifecycleStep>(running);
  }
  (*observer)(confirmation);
}

void traceDuplicate(const std::string& name) {
  dus_trc_log(__FILE__, __LINE__, "qel::iface::kul2::Module::Module", "KUL2",
              dus_trc_msg("a module named \"%s\" is already known; this one is not registered, "
                          "give each module a name of its own",
                          name.c_str()));
}

}  // namespace

bool ModuleRecord::runStep(LifecycleStep step) {
  confirmed_.store(false, std::memory_order_relaxed);
  runningStep_.store(static_cast<int>(step), std::memory_order_release);
  try {
    dispatch(step);
  } catch (...) {
    runningStep_.store(kNoStep, std::memory_order_release);
    confirmed_.store(false, std::memory_order_relaxed);
    throw;
  }
  runningStep_.store(kNoStep, std::memory_order_release);
  return confirmed_.exchange(false, std::memory_order_acq_rel);
}

void ModuleRecord::confirm(LifecycleStep step) {
  const int running = runningStep_.load(std::memory_order_acquire);
  observeConfirmation(name_, step, running);
  if (running != static_cast<int>(step)) {
    strayConfirmations_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  confirmed_.store(true, std::memory_order_release);
}

void ModuleRecord::dispatch(LifecycleStep step) {
  switch (step) {
#define QEL_LIFECYCLE_STEP(name) \
  case LifecycleStep::name:      \
    return module_.name();
#include "qel/platform/lifecycle_steps.def"
  }
}

Module::Module(const std::string& name) : record_(std::make_unique<ModuleRecord>(*this, name)) {
  record_->registered = registry().add(*record_);
  if (!record_->registered) {
    traceDuplicate(name);
  }
}

Module::~Module() {
  if (record_->registered) {
    registry().remove(*record_);
  }
}

// Module.h is the platform's and declares fourteen lifecycle operations. A step
// of the table that Module lacks fails to compile below; one that the table
// lacks fails here.
static_assert(qel::platform::kLifecycleStepCount == 14,
              "lifecycle_steps.def does not hold the fourteen operations of Module.h; list "
              "each of them once, in Module.h's order");

#define QEL_LIFECYCLE_STEP(name) \
  void Module::name() { record_->confirm(LifecycleStep::name); }
#define QEL_LIFECYCLE_STEP_CONFIRMED_BY(name, confirmer) \
  void Module::name() { confirmer(); }                   \
  void Module::confirmer() { record_->confirm(LifecycleStep::name); }
#include "qel/platform/lifecycle_steps.def"

IModule* Module::GetModule(const std::string& name) { return registry().find(name); }

}  // namespace qel::iface::kul2

namespace qel::platform {

const std::array<LifecycleStep, kLifecycleStepCount>& lifecycleOrder() {
  static constexpr std::array<LifecycleStep, kLifecycleStepCount> kOrder = {
#define QEL_LIFECYCLE_STEP(name) LifecycleStep::name,
#include "qel/platform/lifecycle_steps.def"
  };
  return kOrder;
}

const char* stepName(LifecycleStep step) {
  switch (step) {
#define QEL_LIFECYCLE_STEP(name) \
  case LifecycleStep::name:      \
    return #name;
#include "qel/platform/lifecycle_steps.def"
  }
  return "unknownStep";
}

std::vector<std::string> knownModules() { return qel::iface::kul2::registry().names(); }

std::size_t duplicateRegistrations() { return qel::iface::kul2::registry().duplicates(); }

void setConfirmationObserver(ConfirmationObserver observer) {
  qel::iface::kul2::ObserverSlot& slot = qel::iface::kul2::observerSlot();
  std::shared_ptr<const ConfirmationObserver> installed;
  if (observer) {
    installed = std::make_shared<const ConfirmationObserver>(std::move(observer));
  }
  const std::lock_guard<std::mutex> lock(slot.mutex);
  slot.observer.swap(installed);
}

}  // namespace qel::platform
