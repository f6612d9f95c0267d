// Fuzzer of the module library's entry point and its single module instance,
// linked as the library links them (entry.cpp), over the fault sweep's
// fakes and entry points.
//
// The input is read front to back as a sequence of operations: look a module
// up through GetKul2Module under one of a few names, run any lifecycle step
// through the handle, make the next outside call of any kind throw, make the
// next engine-information connect or connector look-up answer empty. Only
// "JEQ_TA_CONFIGURE Module" is found, always as the same handle. A step
// confirms itself, from inside, exactly when it returns; one that throws
// throws an injected fault or one of the module's own errors. A connect step
// that returns has registered one client more, a disconnect step that
// returns none.
//
// The module outlives every input (it has static storage duration), so each
// input ends with a disconnect step that nothing fails: it must return and
// the module must hold no client then: once the server lets go of the
// clients it holds, every fake of the input must be freed.
//
// Everything runs on libFuzzer's thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "configure_action_module.h"
#include "jeq/reliability/fake_platform.h"
#include "jeq/reliability/fault_entry_points.h"
#include "qel/iface/kul2/Kul2Entry.h"
#include "qel/platform/module_framework.h"
#include "require.h"

namespace jeq::reliability {
namespace {

using jeq::fuzz::require;
using qel::dvcprx::jeq::ConfigureActionModule;
using qel::platform::LifecycleStep;

// Names to look up: the module's own, then near misses.
const char* const kNames[] = {ConfigureActionModule::kName, "", "JEQ_TA_CONFIGURE",
                              "JEQ_TA_CONFIGURE Module ", "jeq_ta_configure module"};
constexpr std::size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

enum class Op : std::uint8_t { lookUp, runStep, failNextCall, answerEmptyNext };
constexpr std::uint8_t kOpCount = 4;

// How a step ended.
enum class Ending { confirmed, unconfirmed, injected, moduleError, other };

class Harness {
 public:
  Harness() = default;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void run(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const auto next = [&] { return at < size ? data[at++] : std::uint8_t{0}; };
    while (at < size) {
      switch (static_cast<Op>(next() % kOpCount)) {
        case Op::lookUp:
          lookUp(kNames[next() % kNameCount]);
          break;
        case Op::runStep:
          runStep(qel::platform::lifecycleOrder()[next() % qel::platform::kLifecycleStepCount]);
          break;
        case Op::failNextCall:
          fakes_.gate->failNext(kAllOutsideCalls[next() % kOutsideCallCount]);
          break;
        case Op::answerEmptyNext:
          fakes_.gate->answerEmptyNext((next() & 1U) != 0 ? OutsideCall::getTransitionActionServer
                                                          : OutsideCall::connect);
          break;
      }
    }
  }

  // Disconnects with nothing failing and checks that the input's fakes go.
  void finish() {
    for (const OutsideCall call : kAllOutsideCalls) {
      fakes_.gate->failAt(call, 0);
      fakes_.gate->answerEmptyAt(call, 0);
    }
    require(runStep(LifecycleStep::disconnectModule) == Ending::confirmed,
            "a disconnect step that nothing failed did not confirm");
    fakes_.factory->runAll();
    fakes_.server->releaseAll();
    fakes_.factory->releaseKept();
    require(fakes_.factory->allGone(), "an active object outlived the module's client");
  }

 private:
  void lookUp(const char* name) {
    qel::iface::kul2::IModule* handle = GetKul2Module(name);
    const bool own = std::string(name) == ConfigureActionModule::kName;
    require((handle != nullptr) == own, "GetKul2Module found a module under a wrong name");
    if (handle == nullptr) {
      return;
    }
    require(handle->name() == ConfigureActionModule::kName, "the handle has another name");
    if (handle_ != nullptr) {
      require(handle == handle_, "GetKul2Module answered another handle for the same module");
    }
    handle_ = handle;
  }

  Ending runStep(LifecycleStep step) {
    if (handle_ == nullptr) {
      lookUp(ConfigureActionModule::kName);
    }
    const int before = confirmations_;
    const std::size_t registeredBefore = fakes_.server->registeredCount();
    Ending ending = Ending::other;
    try {
      ending = handle_->runStep(step) ? Ending::confirmed : Ending::unconfirmed;
    } catch (const InjectedFault&) {
      ending = Ending::injected;
    } catch (const std::runtime_error& error) {
      ending = isModuleError(error.what()) ? Ending::moduleError : Ending::other;
    } catch (...) {
      ending = Ending::other;
    }
    require(ending != Ending::other, "a step threw something that is neither a fault nor an error");
    require(ending != Ending::unconfirmed, "a step returned without confirming itself");
    require(confirmations_ == before + (ending == Ending::confirmed ? 1 : 0),
            "a step that threw confirmed itself, or one confirmed twice");
    if (ending == Ending::confirmed && step == LifecycleStep::connectModule) {
      require(fakes_.server->registeredCount() == registeredBefore + 1,
              "a connect step did not register one client");
    } else if (step != LifecycleStep::disconnectModule) {
      require(fakes_.server->registeredCount() == registeredBefore,
              "a step other than connect and disconnect changed the registrations");
    } else {
      require(fakes_.server->registeredCount() <= registeredBefore,
              "a disconnect step registered a client");
    }
    return ending;
  }

  static bool isModuleError(const std::string& what) {
    return what.find("the engine-information service returned no interface") != std::string::npos ||
           what.find("the transition-action connector returned no server") != std::string::npos;
  }

  FakePlatform fakes_{true};
  FaultStage stage_{fakes_, [this](const qel::platform::Confirmation& c) {
                      require(c.running == c.confirmed, "a confirmation made outside its own step");
                      ++confirmations_;
                    }};
  qel::iface::kul2::IModule* handle_ = nullptr;
  int confirmations_ = 0;
};

}  // namespace
}  // namespace jeq::reliability

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jeq::reliability::Harness harness;
  harness.run(data, size);
  harness.finish();
  return 0;
}
