/*
 * Adds up, bumps by name and names the members of Counts by walking kCounts and its member
 * pointers, so a count added to counts.def needs no change here.
 */
#include "common/counts.h"

namespace jeq::host {

Counts& Counts::operator+=(const Counts& other) {
  for (const CountInfo& count : kCounts) {
    this->*count.member += other.*count.member;
  }
  return *this;
}

bool Counts::countOne(std::string_view name) {
  for (const CountInfo& count : kCounts) {
    if (name == count.name) {
      ++(this->*count.member);
      return true;
    }
  }
  return false;
}

const char* countName(Count count) {
  for (const CountInfo& info : kCounts) {
    if (info.member == count) {
      return info.name;
    }
  }
  return "?";
}

}  // namespace jeq::host
