/*
 * Keeps the first sanitizer summary in static storage and passes it to the living watch's callback
 * at most once. The hook fills the buffer and sets summaryReady; handOver() then delivers it,
 * called either by the sanitizer's death callback or by takeReport(). State is shared by the whole
 * process, so one watch may live at a time.
 */
#include "worker/sanitizer_report.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JEQ_HOST_SANITIZED 1
#include <sanitizer/common_interface_defs.h>
#else
#define JEQ_HOST_SANITIZED 0
#endif

namespace jeq::host {
namespace {

// The first summary line of the cycle; written once by the hook.
constexpr std::size_t kSummarySize = 1024;
char summaryLine[kSummarySize];
std::atomic<bool> summaryTaken{false};
std::atomic<bool> summaryReady{false};
// The living watch's callback, and whether it took the line.
std::function<void(const std::string&)> watching;
std::atomic<bool> handedOver{false};

void handOver() {
  // The exchange comes last, so the single handover is not used up while no line is ready.
  if (watching && summaryReady.load(std::memory_order_acquire) && !handedOver.exchange(true)) {
    watching(summaryLine);
  }
}

}  // namespace

#if JEQ_HOST_SANITIZED
// The sanitizer hands over its whole line, "SUMMARY: ThreadSanitizer: ...".
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  ssize_t ignored = ::write(STDERR_FILENO, summary, std::strlen(summary));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  static_cast<void>(ignored);
  if (summaryTaken.exchange(true)) {
    return;
  }
  constexpr const char* kPrefix = "SUMMARY: ";
  const std::size_t prefix =
      std::strncmp(summary, kPrefix, std::strlen(kPrefix)) == 0 ? std::strlen(kPrefix) : 0;
  // Copies at most 1023 bytes; the last byte of the static buffer stays zero and ends a longer
  // line.
  std::strncpy(summaryLine, summary + prefix, kSummarySize - 1);
  // Pairs with the acquire in handOver(), making the copied text visible before the flag.
  summaryReady.store(true, std::memory_order_release);
}
#endif

SanitizerWatch::SanitizerWatch(std::function<void(const std::string& summary)> failed) {
  if (!watches()) {
    return;
  }
  summaryTaken.store(false);
  summaryReady.store(false);
  handedOver.store(false);
  watching = std::move(failed);
#if JEQ_HOST_SANITIZED
  // Runs just before the sanitizer ends the process; a report that lets it continue needs
  // takeReport().
  __sanitizer_set_death_callback(&handOver);
#endif
}

SanitizerWatch::~SanitizerWatch() {
  if (!watches()) {
    return;
  }
#if JEQ_HOST_SANITIZED
  __sanitizer_set_death_callback(nullptr);
#endif
  watching = nullptr;
}

void SanitizerWatch::takeReport() { handOver(); }

bool SanitizerWatch::watches() { return JEQ_HOST_SANITIZED != 0; }

}  // namespace jeq::host
