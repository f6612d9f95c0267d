// Hooks on the condition-variable waits of this test executable.
//
// cond_wait_hook.cpp defines pthread_cond_wait, pthread_cond_timedwait and
// pthread_cond_clockwait itself; an executable's definitions interpose on
// those of the libraries it links, so every wait of the process, in the
// active objects' library too, passes here before the C library's (found with
// dlsym(RTLD_NEXT), which under a sanitizer is the sanitizer's). Unarmed, a
// hook only counts and forwards.
//
// Threads: every function may be called from any thread.
#ifndef QEL_TESTS_PLATFORM_COND_WAIT_HOOK_H
#define QEL_TESTS_PLATFORM_COND_WAIT_HOOK_H

#include <cstddef>

namespace qel::platform::testing {

// Makes the next pthread_cond_wait on the thread of a threaded active object
// return at once without a signal, as a spurious wake-up does.
void armSpuriousWakeUp();

// Whether the armed spurious wake-up has been delivered.
bool spuriousWakeUpDelivered();

// pthread_cond_wait calls made so far on threads of threaded active objects.
std::size_t activeObjectWaits();

// Marks the calling thread as the one whose timed waits are counted.
void watchTimedWaitsOfThisThread();

// pthread_cond_timedwait and pthread_cond_clockwait calls that the watched
// thread has begun.
std::size_t watchedTimedWaits();

}  // namespace qel::platform::testing

#endif  // QEL_TESTS_PLATFORM_COND_WAIT_HOOK_H
