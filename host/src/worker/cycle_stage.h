// The process-wide setting that cycles run in, made the same way for a
// cycle's worker and for --in-process: the timeline sends its events to the
// cycle's sink (when --timeline is given), the module's trace lines up to
// --trace-level go to the sink and the timeline, and the platform's active
// objects idle as --idle-policy says.
//
// Lifetime: at most one at a time in a process, made on the "lifecycle"
// thread before the first cycle; `sink` and `timeline` must outlive it. Its
// destructor stops the forwarding and detaches the timeline (a worker ends
// with _Exit and never runs it).
#ifndef JEQ_HOST_WORKER_CYCLE_STAGE_H
#define JEQ_HOST_WORKER_CYCLE_STAGE_H

#include "common/event_stream.h"
#include "common/options.h"
#include "common/timeline.h"

namespace jeq::host {

class CycleStage {
 public:
  CycleStage(const Options& options, EventSink& sink, Timeline& timeline);
  CycleStage(const CycleStage&) = delete;
  CycleStage& operator=(const CycleStage&) = delete;
  ~CycleStage();

 private:
  Timeline& timeline_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_CYCLE_STAGE_H
