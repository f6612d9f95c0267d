#include "supervisor/cycle_comparison.h"

namespace jeq::host {

void CycleComparison::beginCycle(int cycle) {
  cycle_ = cycle;
  next_ = 0;
  difference_.reset();
  if (recording()) {
    first_.clear();
  }
}

void CycleComparison::add(const std::string& line) {
  if (!keepFirst_) {
    return;
  }
  if (recording()) {
    first_.push_back(line);
    return;
  }
  const std::size_t i = next_++;
  if (i >= first_.size()) {
    differs(line, "(nothing)");
  } else if (line != first_[i]) {
    differs(line, first_[i]);
  }
}

MaybeError CycleComparison::endCycle(bool whole) {
  if (recording()) {
    if (whole) {
      reference_ = cycle_;
    }
    return {};
  }
  if (!whole) {
    return {};
  }
  if (keepFirst_ && next_ < first_.size()) {
    differs("(nothing)", first_[next_]);
  }
  return difference_;
}

void CycleComparison::differs(const std::string& is, const std::string& was) {
  if (difference_) {
    return;
  }
  difference_.emplace("cycle " + std::to_string(cycle_) + " differs from cycle " +
                      std::to_string(reference_) + ": \"" + is + "\" where cycle " +
                      std::to_string(reference_) + " had \"" + was +
                      "\"; every cycle must give the same results");
}

}  // namespace jeq::host
