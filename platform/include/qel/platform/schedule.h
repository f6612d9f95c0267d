// Host-side API of the token scheduler: runs the platform's threads one at a
// time, in an order drawn from a seed, so that a schedule is a sequence of
// recorded decisions that the same seed replays.
//
// What it is: a Scheduler has participants (threads that joined it under a
// name) and one token. Only the participant that holds the token runs; the
// others wait inside the scheduler. A participant gives the token back at its
// synchronisation points (schedulePoint, waitFor, BlockedRegion, leaving),
// and the scheduler grants it to the candidate of highest priority, as
// probabilistic concurrency testing (PCT) does: every participant gets a
// random priority when it is reserved, and at each of a few change points
// (steps drawn from the seed) the participant that makes the step drops
// below all others. A step is one release of the token by a holder that may
// have changed something (a schedulePoint, a wait entered after running, a
// BlockedRegion entered, a leave).
//
// Candidates: a participant that waits at a point or has not started yet
// (reserved, its thread not there: it runs when it arrives); and one that
// waits in waitFor, once some participant made a step since it last found its
// predicate false (it is granted the token to check it again, and parks again
// without making a step if it is still false). While no participant holds the
// token and none is a candidate, a waiter in waitFor checks its predicate
// itself every 2 ms, so that a change made by a thread that is no
// participant is seen.
//
// Blocked outside the platform: the scheduler cannot see a holder that blocks
// on something of its own (a mutex, a sleep, a wait of the module). Every
// participant waiting for the token waits with a deadline of the grant's time
// plus SchedulerOptions::blockedBound; the first to wake past it, if the same
// grant still stands, records a kBlockedOutside decision and grants the
// token to the next candidate. The holder it passed over runs on unscheduled
// ("outside") until its next synchronisation point, where it queues for the
// token again. Never a hang: the token moves on within the bound (plus the
// waiters' wake-up latency) as long as some candidate exists.
//
// What a replay promises: with the same seed, the same program and the same
// inputs, as long as every change that a participant waits for is made by a
// participant holding the token and no holder is passed over as blocked
// outside, the decisions are the same, in the same order, on every CPU (the
// draws are std::mt19937_64's, reduced by rejection and modulo, both fixed
// by the standard). Reservations are made by the thread that starts the
// participant; the first one reserved while no participant holds the token
// gets it at once. Timing decides, and the decisions from the first of these
// on may differ: a hand-over for a holder blocked outside (two threads run
// until the passed-over one reaches a point), a change made by a thread that
// is no participant, the end of a BlockedRegion, and reservations made by
// threads that are no participants while participants run.
//
// Lifetime: a Scheduler is shared (std::shared_ptr); installScheduler keeps
// one reference, and every ticket and joined participant another, so it
// lives until the last participant left. Participants stay with the
// scheduler they joined: installing another (or nullptr) changes only
// later joins.
//
// Memory ordering: every hand-over of the token goes through the scheduler's
// mutex, so all that a holder did before it gave the token back happens
// before all that the next holder does after the grant. A data race between
// two participants that only ever run holding the token is therefore
// invisible to ThreadSanitizer; one between a participant passed over as
// blocked outside, or a thread that is no participant, and the others is not.
//
// Thread safety: every function may be called from any thread; the members
// of ScheduledThread, BlockedRegion and ParticipantTicket on the thread that
// owns them.
#ifndef QEL_PLATFORM_SCHEDULE_H
#define QEL_PLATFORM_SCHEDULE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/platform/api.h"

namespace qel::platform {

// One schedule: a run's seed and the schedule's number within the run.
struct ScheduleSeed {
  std::uint64_t seed = 0;
  std::uint64_t index = 0;

  // "SEED:INDEX", the seed in hexadecimal (1-16 digits, either case), the
  // index in decimal; "SEED" alone is index 0. nullopt for anything else
  // (empty parts, other characters, a value beyond 64 bits).
  QEL_PLATFORM_API static std::optional<ScheduleSeed> parse(std::string_view text);

  // "SEED:INDEX", the seed in lower-case hexadecimal without leading zeros:
  // parse(toString()) gives the same seed back.
  [[nodiscard]] QEL_PLATFORM_API std::string toString() const;

  friend bool operator==(const ScheduleSeed& a, const ScheduleSeed& b) {
    return a.seed == b.seed && a.index == b.index;
  }
  friend bool operator!=(const ScheduleSeed& a, const ScheduleSeed& b) { return !(a == b); }
};

struct SchedulerOptions {
  ScheduleSeed seed;
  // Priority-change points per schedule (PCT's d - 1).
  unsigned changePoints = 3;
  // The steps a schedule is expected to take: change points are drawn from
  // 1..expectedSteps. At least 1.
  std::uint64_t expectedSteps = 1000;
  // How long a holder may go without reaching a synchronisation point before
  // it is taken to be blocked outside the platform.
  std::chrono::milliseconds blockedBound{50};
};

// One decision, in the order the scheduler made them.
struct ScheduleDecision {
  enum class Kind {
    // A participant was reserved; `value` is the priority drawn for it.
    kJoin,
    // The token went to `thread`, which waited at `what`; `value` is the
    // number of candidates it was chosen from.
    kGrant,
    // At step `step` the priority of `thread` (at `what`) dropped to `value`,
    // below every drawn priority.
    kChangePoint,
    // `thread`, granted at `what`, reached no synchronisation point within
    // the bound; the token was granted to the next candidate.
    kBlockedOutside,
    // choose(what, n) answered `value`; `thread` is the asking participant,
    // empty for a thread that is no participant.
    kChoice,
  };

  Kind kind = Kind::kGrant;
  // Steps made before this decision.
  std::uint64_t step = 0;
  std::string thread;
  std::string what;
  std::uint64_t value = 0;

  friend bool operator==(const ScheduleDecision& a, const ScheduleDecision& b) {
    return a.kind == b.kind && a.step == b.step && a.thread == b.thread && a.what == b.what &&
           a.value == b.value;
  }
  friend bool operator!=(const ScheduleDecision& a, const ScheduleDecision& b) { return !(a == b); }
};

// One line for a timeline, e.g. "step 12: grant ao-1 at action (of 3)".
QEL_PLATFORM_API std::string describe(const ScheduleDecision& decision);

namespace detail {
struct SchedulerCore;
struct Participant;
struct SchedulerAccess;
}  // namespace detail

// The scheduler of one schedule (see the top): make one per schedule, from
// the schedule's seed, and read its decisions when the schedule is over.
class QEL_PLATFORM_API Scheduler {
 public:
  // Draws the change points from `options.seed`. Throws std::invalid_argument
  // when options.expectedSteps is 0.
  explicit Scheduler(const SchedulerOptions& options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  [[nodiscard]] const SchedulerOptions& options() const;

  // A decision among `n` options (0..n-1) for the host, drawn from the same
  // stream as the priorities and recorded as kChoice. Deterministic when its
  // callers are (the token holder, or the host before the participants run).
  // Throws std::invalid_argument when n is 0.
  unsigned choose(std::string_view what, unsigned n);

  // The decisions so far, oldest first.
  [[nodiscard]] std::vector<ScheduleDecision> decisions() const;

  // The steps at which priorities change, ascending (repeats possible).
  [[nodiscard]] std::vector<std::uint64_t> changePoints() const;

  // Steps made so far.
  [[nodiscard]] std::uint64_t steps() const;

  // Calls `observer` with every later decision, on the thread that makes it,
  // with the scheduler's lock held: it must not call the scheduler back nor
  // wait for a participant. An empty function removes it.
  void setObserver(std::function<void(const ScheduleDecision&)> observer);

 private:
  friend struct detail::SchedulerAccess;

  std::unique_ptr<detail::SchedulerCore> core_;
};

// A participant reserved and not yet taken by its thread. Made on the thread
// that starts the participant's thread, before it starts, so that the order
// of reservations (and of the priorities drawn) is the creator's. A ticket
// destroyed untaken leaves the scheduler. Empty: no scheduler.
class QEL_PLATFORM_API ParticipantTicket {
 public:
  ParticipantTicket() = default;
  ParticipantTicket(ParticipantTicket&& other) noexcept;
  ParticipantTicket& operator=(ParticipantTicket&& other) noexcept;
  ParticipantTicket(const ParticipantTicket&) = delete;
  ParticipantTicket& operator=(const ParticipantTicket&) = delete;
  ~ParticipantTicket();

  [[nodiscard]] bool empty() const { return participant_ == nullptr; }

 private:
  friend struct detail::SchedulerAccess;

  std::shared_ptr<Scheduler> scheduler_;
  detail::Participant* participant_ = nullptr;
};

// Reserves `name` in `scheduler`; an empty ticket when `scheduler` is null.
QEL_PLATFORM_API ParticipantTicket reserveParticipant(const std::shared_ptr<Scheduler>& scheduler,
                                                      std::string name);

// The calling thread as a participant, from construction to destruction.
// The constructor returns once the thread holds the token; the destructor
// leaves the scheduler and, if the thread held the token, passes it on (a
// step). A thread is a participant of one scheduler at a time.
class QEL_PLATFORM_API ScheduledThread {
 public:
  // Takes `ticket`; an empty ticket makes an inert guard (joined() false).
  // Throws std::logic_error when the thread is a participant already.
  explicit ScheduledThread(ParticipantTicket ticket);
  // Reserves `name` in the installed scheduler and takes the ticket; inert
  // when none is installed.
  explicit ScheduledThread(std::string name);
  ~ScheduledThread();
  ScheduledThread(const ScheduledThread&) = delete;
  ScheduledThread& operator=(const ScheduledThread&) = delete;

  [[nodiscard]] bool joined() const { return scheduler_ != nullptr; }

 private:
  std::shared_ptr<Scheduler> scheduler_;
  detail::Participant* participant_ = nullptr;
};

// A synchronisation point: the holder gives the token back (a step) and
// returns when it is granted again, perhaps at once. A participant passed
// over as blocked outside queues for the token here. `what` names the point
// in the decisions; it must outlive the call. A no-op costing one relaxed
// atomic load when no thread of the process is a participant, and a
// thread-local read more when the calling thread is none.
QEL_PLATFORM_API void schedulePoint(const char* what);

// Whether the calling thread is a joined participant.
QEL_PLATFORM_API bool onScheduledThread();

// A wait inside the platform that the scheduler cannot check (a join): the
// participant gives the token back (a step) for the region's span and queues
// for it again at its end. When the region ends depends on the OS (see the
// top). Inert on a thread that is no participant.
class QEL_PLATFORM_API BlockedRegion {
 public:
  // `what` must outlive the region.
  explicit BlockedRegion(const char* what);
  ~BlockedRegion();
  BlockedRegion(const BlockedRegion&) = delete;
  BlockedRegion& operator=(const BlockedRegion&) = delete;

 private:
  const char* what_;
  bool active_ = false;
};

namespace detail {
// Parks the calling participant until it is granted the token to check its
// predicate again; `check(context)` checks it without the token (taking the
// caller's lock) while the scheduler is quiescent.
QEL_PLATFORM_API void parkUntilGranted(const char* what, bool (*check)(void*), void* context);
}  // namespace detail

// cv.wait(lock, pred) for a platform wait. On a participant it does not wait
// on `cv`: while `pred` is false it releases `lock`, gives the token back and
// parks (see Candidates at the top), and returns holding `lock` and the token
// with `pred` true. On any other thread it is cv.wait(lock, pred). `what`
// must outlive the call.
template <typename Predicate>
void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate pred,
             const char* what) {
  if (!onScheduledThread()) {
    cv.wait(lock, pred);
    return;
  }
  struct Check {
    std::unique_lock<std::mutex>* lock;
    Predicate* pred;
  } check{&lock, &pred};
  while (!pred()) {
    lock.unlock();
    detail::parkUntilGranted(
        what,
        [](void* context) {
          auto* c = static_cast<Check*>(context);
          const std::lock_guard<std::mutex> relock(*c->lock->mutex());
          return static_cast<bool>((*c->pred)());
        },
        &check);
    lock.lock();
  }
}

// Installs `scheduler` for the participants that join from now on (the
// threaded active objects made while it is installed, ScheduledThread by
// name); nullptr removes it.
QEL_PLATFORM_API void installScheduler(std::shared_ptr<Scheduler> scheduler);

// The installed scheduler, or nullptr.
QEL_PLATFORM_API std::shared_ptr<Scheduler> installedScheduler();

}  // namespace qel::platform

#endif  // QEL_PLATFORM_SCHEDULE_H
