// The host's waits as the token scheduler needs them (--explore).
//
// On a thread that is a participant of the installed scheduler, a wait on a
// condition variable must not block the thread while it holds the token:
// qel::platform::waitFor gives the token back and parks until the scheduler
// lets the thread check its predicate again. boundedWait is that with a
// deadline, checked whenever the predicate is; on any other thread both are
// the condition variable's own waits, exactly as without a scheduler.
// tokenWaitUntil is the participant's wait for a condition that has no
// condition variable of its own.
#ifndef JEQ_HOST_WORKER_SCHEDULED_WAIT_H
#define JEQ_HOST_WORKER_SCHEDULED_WAIT_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qel/platform/schedule.h"

namespace jeq::host {

// cv.wait_until(lock, deadline, pred), also on a participant; answers
// pred(). `what` names the wait in the scheduler's decisions and must
// outlive the call.
template <typename Predicate>
bool boundedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline, Predicate pred, const char* what) {
  if (!qel::platform::onScheduledThread()) {
    return cv.wait_until(lock, deadline, pred);
  }
  qel::platform::waitFor(
      cv, lock, [&] { return pred() || std::chrono::steady_clock::now() >= deadline; }, what);
  return pred();
}

// boundedWait for at most `timeout` from now.
template <typename Predicate>
bool boundedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, Predicate pred, const char* what) {
  return boundedWait(cv, lock, std::chrono::steady_clock::now() + timeout, pred, what);
}

// On a participant (onScheduledThread() required): waits until pred() holds
// or `deadline` passes, giving the token back while it does not. pred takes
// whatever lock it needs itself and is not called again once it answered
// true, so it may take what it waited for. Answers its last answer.
template <typename Predicate>
bool tokenWaitUntil(std::chrono::steady_clock::time_point deadline, Predicate pred,
                    const char* what) {
  std::mutex unused;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(unused);
  bool answer = false;
  qel::platform::waitFor(
      never, lock,
      [&] {
        if (!answer) {
          answer = pred();
        }
        return answer || std::chrono::steady_clock::now() >= deadline;
      },
      what);
  return answer;
}

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_SCHEDULED_WAIT_H
