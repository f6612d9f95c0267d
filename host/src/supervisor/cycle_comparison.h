// CycleComparison: checks that every cycle of a run gives the same
// transition lines as the first whole one, keeping only what that takes:
// the reference cycle's lines (when a later cycle is to come) and the first
// difference of the current cycle. A cycle cut short (an interrupt, a
// failed load, a crash) is compared with nothing and is no reference.
//
// Thread safety: none; the run's report calls it under its own mutex.
#ifndef JEQ_HOST_SUPERVISOR_CYCLE_COMPARISON_H
#define JEQ_HOST_SUPERVISOR_CYCLE_COMPARISON_H

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace jeq::host {

class CycleComparison {
 public:
  // `keepFirst`: whether a later cycle will be compared; without one,
  // nothing is kept.
  explicit CycleComparison(bool keepFirst) : keepFirst_(keepFirst) {}

  // Starts cycle `cycle` (1-based).
  void beginCycle(int cycle);

  // The next transition line of the current cycle.
  void add(const std::string& line);

  // Ends the current cycle, which ran whole if `whole`; answers the first
  // difference from the reference cycle, or nothing when the cycles are
  // alike or the cycle was cut short.
  [[nodiscard]] MaybeError endCycle(bool whole);

 private:
  void differs(const std::string& is, const std::string& was);
  [[nodiscard]] bool recording() const { return reference_ == 0; }

  const bool keepFirst_;
  int cycle_ = 0;
  // The cycle whose lines first_ holds; 0 until one ran whole.
  int reference_ = 0;
  std::vector<std::string> first_;
  std::size_t next_ = 0;
  MaybeError difference_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_CYCLE_COMPARISON_H
