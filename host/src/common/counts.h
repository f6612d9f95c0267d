// Counts: what one cycle counted (transitions, requests, reports,
// completions, failures), one member a count, all from counts.def.
//
// A value type; no state beyond its members.
#ifndef JEQ_HOST_COMMON_COUNTS_H
#define JEQ_HOST_COMMON_COUNTS_H

#include <string_view>

namespace jeq::host {

struct Counts {
#define JEQ_COUNT(name, one, expectable) int name = 0;
#include "common/counts.def"

  Counts& operator+=(const Counts& other);
  // Adds one to the count named `name` (see counts.def); answers false for
  // another name.
  bool countOne(std::string_view name);
};

// One count of Counts, as a pointer to its member.
using Count = int Counts::*;

struct CountInfo {
  Count member;
  const char* name;
  const char* one;
  bool expectable;
};

// Every count, in the order the summary shows them.
inline constexpr CountInfo kCounts[] = {
#define JEQ_COUNT(name, one, expectable) {&Counts::name, #name, one, expectable},
#include "common/counts.def"
};

// The name of `count`, e.g. "starts".
const char* countName(Count count);

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_COUNTS_H
