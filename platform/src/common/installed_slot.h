// InstalledSlot: an object that the host installs and a platform entry point
// hands out, with a count of the look-ups.
//
// Lifetime: each component keeps its slot in storage that is created on first
// use and never destroyed, so that a module may look the object up from its
// static destruction. The slot holds a shared reference to the installed
// object until it is replaced or cleared.
//
// Thread safety: every member may be called from any thread. The object is
// guarded by a mutex; a replaced object is released after the lock, since its
// destructor may call back in.
#ifndef QEL_PLATFORM_SRC_COMMON_INSTALLED_SLOT_H
#define QEL_PLATFORM_SRC_COMMON_INSTALLED_SLOT_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qel::platform {

template <typename T>
class InstalledSlot {
 public:
  // Installs `object`; nullptr clears the slot.
  void install(std::shared_ptr<T> object) {
    std::shared_ptr<T> previous;
    const std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(object_, std::move(object));
    // `previous` is destroyed after `lock`, outside the mutex.
  }

  // The installed object, or nullptr.
  std::shared_ptr<T> installed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return object_;
  }

  // Counts one look-up and answers the installed object; throws
  // std::runtime_error with `missing` when there is none.
  std::shared_ptr<T> lookUp(const char* missing) {
    lookUps_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<T> object = installed();
    if (!object) {
      throw std::runtime_error(missing);
    }
    return object;
  }

  // Look-ups so far, failed ones included.
  std::size_t lookUps() const { return lookUps_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<T> object_;
  std::atomic<std::size_t> lookUps_{0};
};

}  // namespace qel::platform

#endif  // QEL_PLATFORM_SRC_COMMON_INSTALLED_SLOT_H
