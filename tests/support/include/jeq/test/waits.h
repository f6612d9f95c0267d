// Bounded waits and the outcome of a call, for tests whose calls run on
// other threads. Any thread.
#ifndef JEQ_TEST_WAITS_H
#define JEQ_TEST_WAITS_H

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

// Polls `reached` every 100 µs until it answers true or kWaitLimit passes;
// answers whether it did.
template <typename Condition>
bool eventually(Condition reached) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace jeq::test

#endif  // JEQ_TEST_WAITS_H
