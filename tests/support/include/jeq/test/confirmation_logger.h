// ConfirmationLogger: writes every confirmation of a lifecycle step into a
// CallLog while it is installed.
//
// Lifetime: installed as the platform's confirmation observer by the
// constructor, removed by the destructor; the log outlives it.
// Threads: the observer runs on the confirming thread; the log is
// thread-safe.
#ifndef JEQ_TEST_CONFIRMATION_LOGGER_H
#define JEQ_TEST_CONFIRMATION_LOGGER_H

#include <string>
#include <utility>

#include "jeq/test/call_log.h"
#include "qel/platform/module_framework.h"

namespace jeq::test {

// Writes every confirmation into a CallLog while it is installed: "confirm
// <step>", followed by " during <other step>" or " between steps" when the
// step running at that moment is not the one confirmed.
class ConfirmationLogger {
 public:
  explicit ConfirmationLogger(CallLog& log) {
    qel::platform::setConfirmationObserver([&log](const qel::platform::Confirmation& c) {
      std::string entry = std::string("confirm ") + qel::platform::stepName(c.confirmed);
      if (!c.running) {
        entry += " between steps";
      } else if (*c.running != c.confirmed) {
        entry += std::string(" during ") + qel::platform::stepName(*c.running);
      }
      log.add(std::move(entry));
    });
  }
  ~ConfirmationLogger() { qel::platform::setConfirmationObserver({}); }
  ConfirmationLogger(const ConfirmationLogger&) = delete;
  ConfirmationLogger& operator=(const ConfirmationLogger&) = delete;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_CONFIRMATION_LOGGER_H
