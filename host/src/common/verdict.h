// The words of a client's verdict, as the transition lines, the scenario
// files and the module's trace spell them.
//
// Constants and pure functions; no state.
#ifndef JEQ_HOST_COMMON_VERDICT_H
#define JEQ_HOST_COMMON_VERDICT_H

#include <optional>
#include <string_view>

namespace jeq::host {

struct VerdictWord {
  bool work;
  const char* word;
};

// Both verdicts, in the order messages list them.
inline constexpr VerdictWord kVerdictWords[] = {{true, "SOMETHING_TO_DO"},
                                                {false, "NOTHING_TO_DO"}};

// The word of the verdict `work`.
constexpr const char* verdictWord(bool work) {
  for (const VerdictWord& v : kVerdictWords) {
    if (v.work == work) {
      return v.word;
    }
  }
  return "?";
}

// The verdict spelt `word`, if it spells one.
constexpr std::optional<bool> verdictOfWord(std::string_view word) {
  for (const VerdictWord& v : kVerdictWords) {
    if (word == v.word) {
      return v.work;
    }
  }
  return std::nullopt;
}

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_VERDICT_H
