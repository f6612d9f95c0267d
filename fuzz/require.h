// require(): how the fuzzers check what they expect.
//
// A mismatch stops the process at once with a trap, which libFuzzer takes
// for a crash: it saves the input that led there. Called on libFuzzer's
// thread; keeps no state.
#ifndef JEQ_FUZZ_REQUIRE_H
#define JEQ_FUZZ_REQUIRE_H

#include <cstdio>

namespace jeq::fuzz {

// Returns when `holds`; otherwise writes `what` to standard error and traps.
inline void require(bool holds, const char* what) {
  if (holds) {
    return;
  }
  std::fprintf(stderr, "fuzzer: mismatch: %s\n", what);
  __builtin_trap();
}

}  // namespace jeq::fuzz

#endif  // JEQ_FUZZ_REQUIRE_H
