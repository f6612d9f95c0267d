// Interruption's pause: an interrupt made before the pause begins ends it at
// once, and a spurious wake-up of its wait does not end it early. The wake-up
// is forced: this test program interposes the condition variable's timed
// waits, and the next one after a test arms it returns at once, as a
// spurious wake-up may.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "worker/interrupt.h"

namespace {

std::atomic<bool> gSpuriousWakeUpArmed{false};
std::atomic<int> gSpuriousWakeUps{0};

// Whether this wait is the armed one; it then returns at once, holding the
// mutex it was given, as a spurious wake-up does.
bool wakeSpuriously() {
  if (!gSpuriousWakeUpArmed.exchange(false)) {
    return false;
  }
  ++gSpuriousWakeUps;
  return true;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* until) {
  if (wakeSpuriously()) {
    return 0;
  }
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static const auto real = next<Wait>("pthread_cond_clockwait");
  return real(cond, mutex, clock, until);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* until) {
  if (wakeSpuriously()) {
    return 0;
  }
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static const auto real = next<Wait>("pthread_cond_timedwait");
  return real(cond, mutex, until);
}

namespace jeq::host {
namespace {

TEST(InterruptionPause, AnInterruptMadeBeforeThePauseEndsItAtOnce) {
  Interruption interruption;
  ASSERT_TRUE(interruption.request(2));
  // With the request missed, this waits an hour and the test times out.
  EXPECT_TRUE(interruption.sleepFor(std::chrono::hours(1)));
}

TEST(InterruptionPause, ASpuriousWakeUpDoesNotEndThePauseEarly) {
  Interruption interruption;
  const std::chrono::milliseconds pause(200);
  const int before = gSpuriousWakeUps.load();
  gSpuriousWakeUpArmed = true;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(interruption.sleepFor(pause));
  const auto slept = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(gSpuriousWakeUps.load(), before + 1) << "the pause's wait was not interposed";
  EXPECT_GE(slept, pause) << "a spurious wake-up ended the pause early";
}

}  // namespace
}  // namespace jeq::host
