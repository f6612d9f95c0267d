// require(): how the fuzzers check what they expect.
//
// A mismatch stops the process at once with a trap, which libFuzzer takes
// for a crash: it saves the input that led there. Called on libFuzzer's
// thread; keeps no state.
#ifndef JEQ_FUZZ_REQUIRE_H
#define JEQ_FUZZ_REQUIRE_H

#include <cstdio>
#include <exception>

namespace jeq::fuzz {

// Returns when `holds`; otherwise writes `what` to standard error and traps.
inline void require(bool holds, const char* what) {
  if (holds) {
    return;
  }
  std::fprintf(stderr, "fuzzer: mismatch: %s\n", what);
  __builtin_trap();
}

// Answers what `call` answers; when it throws instead, writes `what` and the
// exception to standard error and traps.
template <typename Call>
auto requireNoThrow(const Call& call, const char* what) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzzer: %s threw: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "fuzzer: %s threw something that is no std::exception\n", what);
  }
  __builtin_trap();
}

}  // namespace jeq::fuzz

#endif  // JEQ_FUZZ_REQUIRE_H
