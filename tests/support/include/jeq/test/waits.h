// Bounded waits and the outcome of a call, for tests whose calls run on
// other threads. Any thread.
#ifndef JEQ_TEST_WAITS_H
#define JEQ_TEST_WAITS_H

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

namespace jeq::test {

// Generous bound for waits on other threads; never reached when all is well.
inline constexpr std::chrono::seconds kWaitLimit{20};

// The what() of the std::logic_error that `call` throws, or a note that it
// threw none.
inline std::string logicErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "(no std::logic_error)";
}

// Waits for `future` up to kWaitLimit; answers whether it became ready.
template <typename T>
bool ready(const std::future<T>& future) {
  return future.wait_for(kWaitLimit) == std::future_status::ready;
}

}  // namespace jeq::test

#endif  // JEQ_TEST_WAITS_H
