// CallLog: an ordered record of events, shared by the fakes that take part
// in one test, so that a test can check the order of calls, confirmations
// and releases across them.
//
// Threads: any; add() and entries() take the log's own lock. Lifetime: it
// outlives every fake that writes into it.
#ifndef JEQ_TEST_CALL_LOG_H
#define JEQ_TEST_CALL_LOG_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace jeq::test {

// An ordered record of events, shared by fakes that take part in one test.
class CallLog {
 public:
  void add(std::string entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::string> entries_;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_CALL_LOG_H
