// CycleScheduler: the token scheduler of one explored cycle (--explore).
//
// The constructor makes a scheduler seeded with the run's seed and the
// schedule's number, installs it in the platform (so that the threaded
// active objects made from then on join it, "ao-1", "ao-2"... in the order
// made) and joins the calling "lifecycle" thread as its first participant;
// the host's own threads join with the tickets reserve() hands out, reserved
// on the lifecycle thread before each thread starts, so that the order of
// the participants (and of their drawn priorities) is always the same. Each
// of the scheduler's decisions is put on the timeline as a point on the
// track of the thread that made it. Not exploring, it does nothing and its
// tickets are empty: the threads then run as the system schedules them.
//
// Under ThreadSanitizer it does nothing either: every hand-over of the token
// goes through the scheduler's mutex, which ThreadSanitizer takes for
// synchronisation between the two threads, so that no race between the
// host's and the module's threads could be reported. There the explorer
// draws the host's decisions alone and leaves the interleaving to the
// system; ThreadSanitizer judges the order by synchronisation, not by time,
// so a race that a drawn schedule leaves unordered is reported whatever
// the timing.
//
// Lifetime: made and destroyed on the lifecycle thread, for one cycle; it
// must outlive every thread that took one of its tickets (their leaving
// needs none of it, but the cycle's order of teardown keeps it so). The
// destructor removes the scheduler from the platform and the lifecycle
// thread from the scheduler.
#ifndef JEQ_HOST_WORKER_CYCLE_SCHEDULER_H
#define JEQ_HOST_WORKER_CYCLE_SCHEDULER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/options.h"
#include "common/timeline.h"
#include "qel/platform/schedule.h"

namespace jeq::host {

class CycleScheduler {
 public:
  // Schedule `schedule` of the run of `options`, when it explores.
  CycleScheduler(const Options& options, std::uint64_t schedule, Timeline& timeline);
  CycleScheduler(const CycleScheduler&) = delete;
  CycleScheduler& operator=(const CycleScheduler&) = delete;
  ~CycleScheduler();

  // A participant `name` for a thread about to be started; empty when the
  // cycle does not explore.
  qel::platform::ParticipantTicket reserve(const std::string& name);

 private:
  std::shared_ptr<qel::platform::Scheduler> scheduler_;
  std::optional<qel::platform::ScheduledThread> lifecycle_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_CYCLE_SCHEDULER_H
