// TraceCapture: a test's trace sink that keeps every record.
//
// Installed by the constructor, replaced by the standard-error sink and trace
// level 0 by the destructor. The sink runs on whatever thread traces; records()
// copies under the capture's own lock.
#ifndef TESTS_PLATFORM_TRACE_CAPTURE_H
#define TESTS_PLATFORM_TRACE_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "qel/platform/trace.h"

namespace qel::platform::testing {

class TraceCapture {
 public:
  TraceCapture() {
    setTraceSink([this](const TraceRecord& record) {
      const std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() {
    setTraceSink(nullptr);
    setTraceLevel(0);
  }

  // A copy of the records so far, in the order they were written.
  std::vector<TraceRecord> records() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // Records of `component` whose message contains `text`.
  std::vector<TraceRecord> matching(const std::string& component, const std::string& text) const {
    std::vector<TraceRecord> result;
    for (const TraceRecord& record : records()) {
      if (record.component == component && record.message.find(text) != std::string::npos) {
        result.push_back(record);
      }
    }
    return result;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<TraceRecord> records_;
};

}  // namespace qel::platform::testing

#endif  // TESTS_PLATFORM_TRACE_CAPTURE_H
