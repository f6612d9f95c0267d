// The token scheduler. See qel/platform/schedule.h.
//
// SchedulerCore holds all of a scheduler's state under one mutex: the
// participants, the holder of the token, the step count, the seeded stream
// and the decisions. Every participant thread that waits for the token waits
// on the core's condition variable, with the deadline after which the holder
// counts as blocked outside; each grant notifies them all, and each checks
// whether the grant is its own.

#include "qel/platform/schedule.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/installed_slot.h"
#include "sched/numbered_participant.h"

namespace qel::platform {
namespace detail {

enum class State {
  // Waits for the token at a point (or, not yet arrived, at its start).
  kReady,
  // Holds the token.
  kRunning,
  // Waits in waitFor for its predicate.
  kWaiting,
  // In a BlockedRegion.
  kBlocked,
  // Passed over as blocked outside; runs unscheduled until its next point.
  kOutside,
};

struct Participant {
  std::string name;
  std::uint64_t priority = 0;
  State state = State::kReady;
  // Where it waits for the token: the point, or "start" until it arrived.
  const char* waitingAt = "start";
  // kWaiting: the step count when it last found its predicate false.
  std::uint64_t checkedAtStep = 0;
  // kWaiting: its own check found the predicate true while the scheduler was
  // quiescent.
  bool checkPassed = false;
  // The current grant is for checking a predicate again.
  bool recheck = false;
};

namespace {

// How often a waiter checks its predicate itself while no participant holds
// the token and none is a candidate.
constexpr std::chrono::milliseconds kQuiescentPoll{2};
// Drawn priorities have the top bit set; priorities lowered at change points
// count down from changePoints, so they stay below every drawn one.
constexpr std::uint64_t kDrawnPriorityBit = std::uint64_t{1} << 63U;

// SplitMix64's finaliser: spreads seed and index over the generator's seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31U);
}

// Threads of the process that are joined participants, of any scheduler.
std::atomic<std::size_t> gParticipants{0};

struct ThisThread {
  SchedulerCore* core = nullptr;
  Participant* participant = nullptr;
};
thread_local ThisThread tThisThread;

InstalledSlot<Scheduler>& schedulerSlot() {
  static auto* slot = new InstalledSlot<Scheduler>;
  return *slot;
}
// Whether a scheduler is installed: the threaded active objects read it
// without the slot's lock.
std::atomic<bool> gInstalled{false};

}  // namespace

struct SchedulerCore {
  using Clock = std::chrono::steady_clock;

  explicit SchedulerCore(const SchedulerOptions& opts)
      : options(opts), random(mix(opts.seed.seed ^ mix(opts.seed.index))) {
    if (opts.expectedSteps == 0) {
      throw std::invalid_argument(
          "SchedulerOptions::expectedSteps is 0; give the number of steps a schedule is "
          "expected to take (at least 1)");
    }
    for (unsigned i = 0; i < opts.changePoints; ++i) {
      changeAt.push_back(1 + below(opts.expectedSteps));
    }
    std::sort(changeAt.begin(), changeAt.end());
    lowered = opts.changePoints;
  }

  // A draw from 0..n-1: rejection of the short last block, then modulo.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t threshold = (0 - n) % n;
    std::uint64_t x = random();
    while (x < threshold) {
      x = random();
    }
    return x % n;
  }

  void record(ScheduleDecision::Kind kind, const std::string& thread, std::string what,
              std::uint64_t value) {
    decisions.push_back(ScheduleDecision{kind, step, thread, std::move(what), value});
    if (observer) {
      observer(decisions.back());
    }
  }

  Participant* reserve(std::string name) {
    auto participant = std::make_unique<Participant>();
    participant->name = std::move(name);
    participant->priority = random() | kDrawnPriorityBit;
    Participant* p = participant.get();
    participants.push_back(std::move(participant));
    record(ScheduleDecision::Kind::kJoin, p->name, "", p->priority);
    if (holder == nullptr) {
      dispatch();
    }
    return p;
  }

  [[nodiscard]] bool candidate(const Participant& p) const {
    return p.state == State::kReady ||
           (p.state == State::kWaiting && (p.checkPassed || step > p.checkedAtStep));
  }

  // With no holder: grants the token to the candidate of highest priority
  // (the earlier reserved on a tie), if there is one. Wakes every waiter
  // either way.
  void dispatch() {
    Participant* best = nullptr;
    std::uint64_t candidates = 0;
    for (const auto& p : participants) {
      if (!candidate(*p)) {
        continue;
      }
      ++candidates;
      if (best == nullptr || p->priority > best->priority) {
        best = p.get();
      }
    }
    if (best == nullptr) {
      // Quiescent: waiters in waitFor go over to checking for themselves.
      wake.notify_all();
      return;
    }
    best->recheck = best->state == State::kWaiting;
    best->state = State::kRunning;
    holder = best;
    grantedAt = Clock::now();
    ++grants;
    record(ScheduleDecision::Kind::kGrant, best->name, best->waitingAt, candidates);
    wake.notify_all();
  }

  // A step by `p` at `what`: counts it and, at a change point, drops the
  // priority of `p` below every drawn one (and below earlier drops).
  void advance(Participant& p, const char* what) {
    ++step;
    while (nextChange < changeAt.size() && changeAt[nextChange] <= step) {
      ++nextChange;
      p.priority = lowered > 0 ? lowered-- : 0;
      record(ScheduleDecision::Kind::kChangePoint, p.name, what, p.priority);
    }
  }

  // `p` reaches a synchronisation point `what` and waits there in state
  // `next`: gives the token back if it holds it (a step, unless it only
  // checked a predicate again and found it still false), then grants it
  // anew.
  void stop(Participant& p, const char* what, State next) {
    const bool held = holder == &p;
    if (held && !(p.recheck && next == State::kWaiting)) {
      advance(p, what);
    }
    p.state = next;
    p.waitingAt = what;
    p.recheck = false;
    if (next == State::kWaiting) {
      p.checkedAtStep = step;
      p.checkPassed = false;
    }
    if (held) {
      holder = nullptr;
    }
    if (holder == nullptr) {
      dispatch();
    }
  }

  // Waits until `p` holds the token. Passes the token on when the holder
  // outlived its bound; a waiter in waitFor checks its predicate itself while
  // the scheduler is quiescent.
  void awaitGrant(std::unique_lock<std::mutex>& lock, Participant& p, bool (*check)(void*),
                  void* context) {
    while (holder != &p) {
      if (p.state == State::kOutside) {
        // Granted, and passed over as blocked outside before this thread saw
        // the grant: it queues again, as at its next point.
        p.state = check != nullptr ? State::kWaiting : State::kReady;
        p.checkPassed = check != nullptr;
        if (holder == nullptr) {
          dispatch();
        }
        continue;
      }
      if (holder == nullptr) {
        if (check == nullptr || p.state != State::kWaiting) {
          wake.wait(lock);
          continue;
        }
        wake.wait_for(lock, kQuiescentPoll);
        if (holder != nullptr || p.state != State::kWaiting) {
          continue;
        }
        lock.unlock();
        const bool passed = check(context);
        lock.lock();
        if (passed && p.state == State::kWaiting) {
          p.checkPassed = true;
          if (holder == nullptr) {
            dispatch();
          }
        }
        continue;
      }
      const std::uint64_t grant = grants;
      if (wake.wait_until(lock, grantedAt + options.blockedBound) == std::cv_status::timeout &&
          grants == grant && holder != nullptr && holder != &p) {
        Participant& blocked = *holder;
        blocked.state = State::kOutside;
        record(ScheduleDecision::Kind::kBlockedOutside, blocked.name, blocked.waitingAt, 0);
        holder = nullptr;
        dispatch();
      }
    }
  }

  // `p` leaves; if it held the token, that is a step and the token moves on.
  void leave(Participant& p) {
    const bool held = holder == &p;
    if (held) {
      advance(p, "leave");
      holder = nullptr;
    }
    participants.erase(std::find_if(participants.begin(), participants.end(),
                                    [&p](const auto& q) { return q.get() == &p; }));
    if (holder == nullptr) {
      dispatch();
    }
  }

  const SchedulerOptions options;
  std::mt19937_64 random;
  mutable std::mutex mutex;
  // Notified at every grant and whenever a candidate may have appeared.
  std::condition_variable wake;
  std::vector<std::unique_ptr<Participant>> participants;
  Participant* holder = nullptr;
  Clock::time_point grantedAt;
  std::uint64_t grants = 0;
  std::uint64_t step = 0;
  std::vector<std::uint64_t> changeAt;
  std::size_t nextChange = 0;
  std::uint64_t lowered = 0;
  std::vector<ScheduleDecision> decisions;
  std::function<void(const ScheduleDecision&)> observer;
  // The next number of each numbered prefix ("ao" -> 1, 2, ...).
  std::vector<std::pair<std::string, unsigned>> serials;
};

struct SchedulerAccess {
  static SchedulerCore& core(Scheduler& scheduler) { return *scheduler.core_; }

  static ParticipantTicket ticket(std::shared_ptr<Scheduler> scheduler, Participant* p) {
    ParticipantTicket ticket;
    ticket.scheduler_ = std::move(scheduler);
    ticket.participant_ = p;
    return ticket;
  }

  static std::pair<std::shared_ptr<Scheduler>, Participant*> take(ParticipantTicket& ticket) {
    Participant* p = std::exchange(ticket.participant_, nullptr);
    return {std::move(ticket.scheduler_), p};
  }

  static ParticipantTicket reserve(const std::shared_ptr<Scheduler>& scheduler, std::string name) {
    SchedulerCore& c = core(*scheduler);
    const std::lock_guard<std::mutex> lock(c.mutex);
    return ticket(scheduler, c.reserve(std::move(name)));
  }

  static ParticipantTicket reserveNumbered(const std::shared_ptr<Scheduler>& scheduler,
                                           std::string_view prefix) {
    SchedulerCore& c = core(*scheduler);
    const std::lock_guard<std::mutex> lock(c.mutex);
    auto serial = std::find_if(c.serials.begin(), c.serials.end(),
                               [prefix](const auto& s) { return s.first == prefix; });
    if (serial == c.serials.end()) {
      serial = c.serials.insert(c.serials.end(), {std::string(prefix), 1});
    }
    std::string name = std::string(prefix) + "-" + std::to_string(serial->second++);
    return ticket(scheduler, c.reserve(std::move(name)));
  }
};

void parkUntilGranted(const char* what, bool (*check)(void*), void* context) {
  SchedulerCore* c = tThisThread.core;
  Participant* p = tThisThread.participant;
  if (c == nullptr) {
    return;
  }
  std::unique_lock<std::mutex> lock(c->mutex);
  for (;;) {
    c->stop(*p, what, State::kWaiting);
    c->awaitGrant(lock, *p, check, context);
    lock.unlock();
    const bool holds = check(context);
    lock.lock();
    if (holds) {
      p->recheck = false;
      return;
    }
  }
}

}  // namespace detail

using detail::SchedulerAccess;
using detail::SchedulerCore;
using detail::State;
using detail::tThisThread;

std::optional<ScheduleSeed> ScheduleSeed::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view seedText = text.substr(0, colon);
  const std::string_view indexText =
      colon == std::string_view::npos ? std::string_view("0") : text.substr(colon + 1);
  const auto whole = [](std::string_view part, int base, std::uint64_t& value) {
    const char* end = part.data() + part.size();
    const std::from_chars_result result = std::from_chars(part.data(), end, value, base);
    return !part.empty() && part.front() != '+' && part.front() != '-' &&
           result.ec == std::errc() && result.ptr == end;
  };
  ScheduleSeed parsed;
  if (seedText.size() > 16 || !whole(seedText, 16, parsed.seed) ||
      !whole(indexText, 10, parsed.index)) {
    return std::nullopt;
  }
  return parsed;
}

std::string ScheduleSeed::toString() const {
  std::array<char, 16> hex{};
  const std::to_chars_result written = std::to_chars(hex.begin(), hex.end(), seed, 16);
  return std::string(hex.data(), written.ptr) + ":" + std::to_string(index);
}

std::string describe(const ScheduleDecision& decision) {
  std::string line = "step " + std::to_string(decision.step) + ": ";
  switch (decision.kind) {
    case ScheduleDecision::Kind::kJoin:
      return line + "join " + decision.thread + " (priority " + std::to_string(decision.value) +
             ")";
    case ScheduleDecision::Kind::kGrant:
      return line + "grant " + decision.thread + " at " + decision.what + " (of " +
             std::to_string(decision.value) + ")";
    case ScheduleDecision::Kind::kChangePoint:
      return line + "change point: " + decision.thread + " at " + decision.what +
             " drops to priority " + std::to_string(decision.value);
    case ScheduleDecision::Kind::kBlockedOutside:
      return line + decision.thread + " blocked outside after " + decision.what +
             "; token passed on";
    case ScheduleDecision::Kind::kChoice:
      return line + "choose " + decision.what + " = " + std::to_string(decision.value) +
             (decision.thread.empty() ? "" : " on " + decision.thread);
  }
  return line;
}

Scheduler::Scheduler(const SchedulerOptions& options)
    : core_(std::make_unique<SchedulerCore>(options)) {}

Scheduler::~Scheduler() = default;

const SchedulerOptions& Scheduler::options() const { return core_->options; }

unsigned Scheduler::choose(std::string_view what, unsigned n) {
  if (n == 0) {
    throw std::invalid_argument("Scheduler::choose was given no options; pass n >= 1");
  }
  const std::lock_guard<std::mutex> lock(core_->mutex);
  const std::uint64_t value = core_->below(n);
  const bool ours = tThisThread.core == core_.get();
  core_->record(ScheduleDecision::Kind::kChoice, ours ? tThisThread.participant->name : "",
                std::string(what), value);
  return static_cast<unsigned>(value);
}

std::vector<ScheduleDecision> Scheduler::decisions() const {
  const std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->decisions;
}

std::vector<std::uint64_t> Scheduler::changePoints() const {
  const std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->changeAt;
}

std::uint64_t Scheduler::steps() const {
  const std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->step;
}

void Scheduler::setObserver(std::function<void(const ScheduleDecision&)> observer) {
  const std::lock_guard<std::mutex> lock(core_->mutex);
  core_->observer = std::move(observer);
}

ParticipantTicket::ParticipantTicket(ParticipantTicket&& other) noexcept
    : scheduler_(std::move(other.scheduler_)),
      participant_(std::exchange(other.participant_, nullptr)) {}

ParticipantTicket& ParticipantTicket::operator=(ParticipantTicket&& other) noexcept {
  if (this != &other) {
    ParticipantTicket old(std::move(*this));
    scheduler_ = std::move(other.scheduler_);
    participant_ = std::exchange(other.participant_, nullptr);
  }
  return *this;
}

ParticipantTicket::~ParticipantTicket() {
  if (participant_ != nullptr) {
    SchedulerCore& core = SchedulerAccess::core(*scheduler_);
    const std::lock_guard<std::mutex> lock(core.mutex);
    core.leave(*participant_);
  }
}

ParticipantTicket reserveParticipant(const std::shared_ptr<Scheduler>& scheduler,
                                     std::string name) {
  if (!scheduler) {
    return {};
  }
  return SchedulerAccess::reserve(scheduler, std::move(name));
}

ParticipantTicket reserveNumberedParticipant(std::string_view prefix) {
  if (!detail::gInstalled.load(std::memory_order_relaxed)) {
    return {};
  }
  const std::shared_ptr<Scheduler> scheduler = installedScheduler();
  if (!scheduler) {
    return {};
  }
  return SchedulerAccess::reserveNumbered(scheduler, prefix);
}

ScheduledThread::ScheduledThread(ParticipantTicket ticket) {
  if (ticket.empty()) {
    return;
  }
  if (tThisThread.core != nullptr) {
    throw std::logic_error(
        "ScheduledThread: this thread is a participant already; a thread joins one scheduler "
        "at a time, end the first ScheduledThread before making another");
  }
  std::tie(scheduler_, participant_) = SchedulerAccess::take(ticket);
  SchedulerCore& core = SchedulerAccess::core(*scheduler_);
  tThisThread = {&core, participant_};
  detail::gParticipants.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(core.mutex);
  if (participant_->state == State::kOutside) {
    core.stop(*participant_, "start", State::kReady);
  }
  core.awaitGrant(lock, *participant_, nullptr, nullptr);
}

ScheduledThread::ScheduledThread(std::string name)
    : ScheduledThread(reserveParticipant(installedScheduler(), std::move(name))) {}

ScheduledThread::~ScheduledThread() {
  if (!scheduler_) {
    return;
  }
  SchedulerCore& core = SchedulerAccess::core(*scheduler_);
  {
    const std::lock_guard<std::mutex> lock(core.mutex);
    core.leave(*participant_);
  }
  tThisThread = {};
  detail::gParticipants.fetch_sub(1, std::memory_order_relaxed);
}

void schedulePoint(const char* what) {
  if (detail::gParticipants.load(std::memory_order_relaxed) == 0) {
    return;
  }
  SchedulerCore* core = tThisThread.core;
  if (core == nullptr) {
    return;
  }
  std::unique_lock<std::mutex> lock(core->mutex);
  core->stop(*tThisThread.participant, what, State::kReady);
  core->awaitGrant(lock, *tThisThread.participant, nullptr, nullptr);
}

bool onScheduledThread() { return tThisThread.core != nullptr; }

BlockedRegion::BlockedRegion(const char* what) : what_(what) {
  SchedulerCore* core = tThisThread.core;
  if (core == nullptr) {
    return;
  }
  active_ = true;
  const std::lock_guard<std::mutex> lock(core->mutex);
  core->stop(*tThisThread.participant, what_, State::kBlocked);
}

BlockedRegion::~BlockedRegion() {
  if (!active_) {
    return;
  }
  SchedulerCore* core = tThisThread.core;
  std::unique_lock<std::mutex> lock(core->mutex);
  core->stop(*tThisThread.participant, what_, State::kReady);
  core->awaitGrant(lock, *tThisThread.participant, nullptr, nullptr);
}

void installScheduler(std::shared_ptr<Scheduler> scheduler) {
  detail::gInstalled.store(scheduler != nullptr, std::memory_order_relaxed);
  detail::schedulerSlot().install(std::move(scheduler));
}

std::shared_ptr<Scheduler> installedScheduler() { return detail::schedulerSlot().installed(); }

}  // namespace qel::platform
