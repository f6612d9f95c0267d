/*
 * Installs the platform's trace level, trace callback and idle settings for as long as one object
 * lives. The callback passes each trace record to the timeline when that is enabled, then to the
 * sink as text.
 */
#include "worker/cycle_stage.h"

#include <string>

#include "common/thread_role.h"
#include "qel/platform/idle_policy.h"
#include "qel/platform/trace.h"

namespace jeq::host {

CycleStage::CycleStage(const Options& options, EventSink& sink, Timeline& timeline)
    : timeline_(timeline) {
  if (!options.timelinePath.empty()) {
    timeline.attach(&sink);
  }
  qel::platform::setTraceLevel(options.traceLevel);
  qel::platform::setTraceSink([&sink, &timeline](const qel::platform::TraceRecord& record) {
    const ThreadRole role = currentThreadRole();
    if (timeline.enabled()) {
      timeline.instant(role, "trace", Timeline::Clock::now(),
                       {{"message", record.message}, {"function", record.function}});
    }
    sink.send(EventKind::out, std::string("trace [") + roleName(role) + "] " +
                                  qel::platform::formatTraceRecord(record));
  });
  qel::platform::setIdlePolicySettings(options.idlePolicy);
}

CycleStage::~CycleStage() {
  // The callback refers to the sink and the timeline, so it is replaced before the timeline is
  // detached.
  qel::platform::setTraceSink({});
  qel::platform::setTraceLevel(0);
  timeline_.attach(nullptr);
}

}  // namespace jeq::host
