// reportOnce: one serverDone call on a notification, and how it ended, for
// drivers that report one notification from several threads at once.
//
// Threads: any; it touches nothing but `notification`. Lifetime: the caller
// holds the notification across the call, as an action server does.
#ifndef JEQ_TEST_REPORT_ONCE_H
#define JEQ_TEST_REPORT_ONCE_H

#include <functional>

#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::test {

enum class ReportOutcome {
  // serverDone returned: this report ran the callback.
  ran,
  // serverDone threw std::bad_function_call: another report had claimed the
  // notification, or it was disarmed.
  refused,
  // serverDone threw anything else.
  otherError,
};

inline ReportOutcome reportOnce(qel::iface::eii::IServerDoneNotification& notification) {
  try {
    notification.serverDone();
    return ReportOutcome::ran;
  } catch (const std::bad_function_call&) {
    return ReportOutcome::refused;
  } catch (...) {
    return ReportOutcome::otherError;
  }
}

}  // namespace jeq::test

#endif  // JEQ_TEST_REPORT_ONCE_H
