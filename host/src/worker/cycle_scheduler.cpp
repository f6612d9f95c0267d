#include "worker/cycle_scheduler.h"

#include "common/thread_role.h"

namespace jeq::host {
namespace {

// About the steps a schedule of the built-in scenario takes, over which the
// priority-change points are drawn.
constexpr std::uint64_t kExpectedSteps = 60;

// Whether the token scheduler runs the explored cycles of this build (see
// the header).
#if defined(__SANITIZE_THREAD__)
constexpr bool kTokenInThisBuild = false;
#else
constexpr bool kTokenInThisBuild = true;
#endif

}  // namespace

CycleScheduler::CycleScheduler(const Options& options, std::uint64_t schedule, Timeline& timeline) {
  if (options.explore.schedules == 0 || !kTokenInThisBuild) {
    return;
  }
  qel::platform::SchedulerOptions settings;
  settings.seed = {options.explore.seed.seed, schedule};
  settings.expectedSteps = kExpectedSteps;
  // How long a token holder may go without reaching a synchronisation
  // point before the scheduler takes it to be blocked in the module (its own
  // mutex, a sleep) and runs the others: a quarter of --timeout, long
  // enough that a busy or emulated machine does not pass over a holder that
  // merely waits for a CPU (which would cost the replay its order), and
  // well within the bound of the call it blocks.
  settings.blockedBound = options.timeout / 4;
  scheduler_ = std::make_shared<qel::platform::Scheduler>(settings);
  if (timeline.enabled()) {
    scheduler_->setObserver([&timeline, schedule](const qel::platform::ScheduleDecision& d) {
      timeline.instant(currentThreadRole(), qel::platform::describe(d), Timeline::Clock::now(),
                       {{"schedule", schedule}, {"step", d.step}, {"thread", d.thread}});
    });
  }
  qel::platform::installScheduler(scheduler_);
  lifecycle_.emplace(qel::platform::reserveParticipant(scheduler_, "lifecycle"));
}

CycleScheduler::~CycleScheduler() {
  if (!scheduler_) {
    return;
  }
  qel::platform::installScheduler(nullptr);
  lifecycle_.reset();
  scheduler_->setObserver(nullptr);
}

qel::platform::ParticipantTicket CycleScheduler::reserve(const std::string& name) {
  return qel::platform::reserveParticipant(scheduler_, name);
}

}  // namespace jeq::host
