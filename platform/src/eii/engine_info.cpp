// The engine-information stand-in: hands out the interface that the host
// installed.
//
// The installed interface and the connect count live in a state object that
// is created on first use and never destroyed, so that a module may connect
// from its static destruction.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "qel/iface/eii/IEngineInformationInterface.h"
#include "qel/platform/engine_info.h"

namespace qel::platform {
namespace {

using qel::iface::eii::IEngineInformationInterface;

struct EngineInfoState {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::shared_ptr<IEngineInformationInterface> engineInfo;
  std::atomic<std::size_t> connects{0};
};

EngineInfoState& engineInfoState() {
  static auto* state = new EngineInfoState;
  return *state;
}

}  // namespace

void setEngineInformation(std::shared_ptr<IEngineInformationInterface> engineInfo) {
  EngineInfoState& state = engineInfoState();
  // Released after the lock: its destructor may call back in.
  std::shared_ptr<IEngineInformationInterface> previous;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::exchange(state.engineInfo, std::move(engineInfo));
  }
}

std::shared_ptr<IEngineInformationInterface> engineInformation() {
  EngineInfoState& state = engineInfoState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.engineInfo;
}

std::size_t engineInformationConnects() {
  return engineInfoState().connects.load(std::memory_order_relaxed);
}

}  // namespace qel::platform

namespace qel::iface::eii {

std::shared_ptr<IEngineInformationInterface> IEngineInformationInterface::Connect() {
  qel::platform::engineInfoState().connects.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<IEngineInformationInterface> engineInfo = qel::platform::engineInformation();
  if (!engineInfo) {
    throw std::runtime_error(
        "no engine-information interface is installed; the host must call "
        "qel::platform::setEngineInformation first");
  }
  return engineInfo;
}

}  // namespace qel::iface::eii
