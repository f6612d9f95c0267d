// TraceCapture: a trace sink that keeps every record written while it is
// installed.
//
// Lifetime: the constructor installs it as the platform's trace sink; the
// destructor removes it (the standard-error sink is back) and sets trace
// level 0. One capture at a time.
//
// Threads: the sink runs on whatever thread traces; records() and matching()
// may be called from any thread and copy under the capture's own lock.
#ifndef JEQ_TEST_TRACE_CAPTURE_H
#define JEQ_TEST_TRACE_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "qel/platform/trace.h"

namespace jeq::test {

class TraceCapture {
 public:
  TraceCapture() {
    qel::platform::setTraceSink([this](const qel::platform::TraceRecord& record) {
      const std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() {
    qel::platform::setTraceSink(nullptr);
    qel::platform::setTraceLevel(0);
  }

  // A copy of the records so far, in the order they were written.
  [[nodiscard]] std::vector<qel::platform::TraceRecord> records() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // Records of `component` whose message contains `text`.
  [[nodiscard]] std::vector<qel::platform::TraceRecord> matching(const std::string& component,
                                                                 const std::string& text) const {
    std::vector<qel::platform::TraceRecord> result;
    for (const qel::platform::TraceRecord& record : records()) {
      if (record.component == component && record.message.find(text) != std::string::npos) {
        result.push_back(record);
      }
    }
    return result;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<qel::platform::TraceRecord> records_;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_TRACE_CAPTURE_H
