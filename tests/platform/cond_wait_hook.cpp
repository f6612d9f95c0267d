// The interposed condition-variable waits. See cond_wait_hook.h.
#include "cond_wait_hook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qel/platform/active_objects.h"

namespace qel::platform::testing {
namespace {

std::atomic<bool> gArmed{false};
std::atomic<bool> gDelivered{false};
std::atomic<std::size_t> gActiveObjectWaits{0};
std::atomic<std::size_t> gWatchedTimedWaits{0};
// Per thread, so marking one thread leaves timed waits on others uncounted.
thread_local bool tWatched = false;

// The next definition of `name` after this executable's.
template <typename Function>
Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr,
                 "cond_wait_hook: dlsym found no %s after the test's own; link the C library\n",
                 name);
    // Without the real function a hook could not forward its wait, so the process stops here
    // instead of calling a null pointer later.
    std::abort();
  }
  return reinterpret_cast<Function>(found);  // NOLINT: dlsym answers an object pointer
}

void countTimedWait() {
  if (tWatched) {
    gWatchedTimedWaits.fetch_add(1);
  }
}

}  // namespace

void armSpuriousWakeUp() {
  // Cleared before arming: in the other order a worker could take the wake-up between the two
  // stores and have its delivery erased.
  gDelivered.store(false);
  gArmed.store(true);
}

bool spuriousWakeUpDelivered() { return gDelivered.load(); }

std::size_t activeObjectWaits() { return gActiveObjectWaits.load(); }

void watchTimedWaitsOfThisThread() { tWatched = true; }

std::size_t watchedTimedWaits() { return gWatchedTimedWaits.load(); }

}  // namespace qel::platform::testing

namespace hook = qel::platform::testing;

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*);
  // Looked up on the first wait and kept; a function-local static is initialised just once even if
  // several threads arrive together.
  static const Wait real = hook::next<Wait>("pthread_cond_wait");
  if (qel::platform::onActiveObjectThread()) {
    // Counted before the armed check, so the cut-short wait counts too: a worker that is woken
    // spuriously and sleeps again adds 2. exchange() clears the flag as it reads it, so only one
    // wait takes the wake-up.
    hook::gActiveObjectWaits.fetch_add(1);
    if (hook::gArmed.exchange(false)) {
      // Returns with the mutex still held, as a wake-up without a signal does.
      hook::gDelivered.store(true);
      return 0;
    }
  }
  return real(cond, mutex);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* abstime) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static const Wait real = hook::next<Wait>("pthread_cond_timedwait");
  // Counted before forwarding, so a wait still in progress is already visible to a poller.
  hook::countTimedWait();
  return real(cond, mutex, abstime);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* abstime) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static const Wait real = hook::next<Wait>("pthread_cond_clockwait");
  hook::countTimedWait();
  return real(cond, mutex, clock, abstime);
}
