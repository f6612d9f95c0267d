/*
 * Takes start and stop requests from the named servers and decides for each one whether it is
 * refused, kept for good, held, queued or reported on the spot. accept() numbers and routes a
 * request; the reporting thread takes queued and chosen ones and calls serverDone through
 * report(). A held request moves from held_ to chosen_ when the scenario picks it, and chosen_
 * goes ahead of queue_. mutex_ guards these containers and counters but is released around
 * serverDone. Waiters learn of progress through two Handoffs and the condition variable changed_.
 */
#include "worker/action_server.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "common/thread_role.h"
#include "common/timeline.h"
#include "worker/scheduled_wait.h"

namespace jeq::host {
namespace {

class SteadyReportClock final : public ReportClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  Clock::time_point due) override {
    // May return before `due`; reportingLoop() checks the time again after each return.
    changed.wait_until(lock, due);
  }
};

}  // namespace

ReportClock& steadyReportClock() {
  // Allocated and not deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static auto* const clock = new SteadyReportClock;
  return *clock;
}

// Members are initialised in the order of their declaration: nameServers_ reads options_ after the
// move into it, and reportingThread_ comes last because its loop uses the other members at once.
// The lambda is mutable so that it can move the ticket out of its capture.
EngineActionServers::EngineActionServers(ActionServerOptions options, Journal& journal,
                                         qel::platform::ParticipantTicket reporting,
                                         ReportClock& clock)
    : options_(std::move(options)),
      journal_(journal),
      nameServers_(options_.names != std::vector<std::string>{kDefaultActionServer}),
      clock_(clock),
      reportingThread_([this, ticket = std::move(reporting)]() mutable {
        const qel::platform::ScheduledThread scheduled(std::move(ticket));
        reportingLoop();
      }) {}

EngineActionServers::~EngineActionServers() { shutdown(); }

void EngineActionServers::accept(
    const std::string& server, RequestKind kind,
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  const RequestTicket ticket = journal_.request(kind, server, nameServers_);
  ExploredSchedule::RequestPlan plan;
  plan.report =
      options_.reportInline ? ExploredSchedule::Report::inside : ExploredSchedule::Report::delayed;
  plan.delay = options_.reportDelay;
  if (schedule_ != nullptr) {
    plan = schedule_->planRequest(requestName(kind, ticket.number));
  }
  // The delay counts from the request's arrival, not from the moment the reporting thread gets to
  // it.
  Request request{server, kind, ticket, std::move(notification), clock_.now() + plan.delay};
  request.delaySteps = plan.delaySteps;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The place counts starts and stops together, while ticket.number is compared with a limit for
    // its own kind. A refused request uses up its place too: if place 3 is refused, the next
    // request is 4.
    const int place = ++requests_;
    request.place = place;
    const int failAt = kind == RequestKind::start ? options_.failStart : options_.failStop;
    if (ticket.number == failAt) {
      lock.unlock();
      throw std::runtime_error(server + " refused " + requestName(kind, ticket.number) +
                               " (rehearsed with --fail-" + requestKindName(kind) + " " +
                               std::to_string(failAt) + ")");
    }
    // Tested before holding, so the request kept for good cannot be chosen later. Places start at
    // 1, so a neverReport of 0 matches none.
    if (place == options_.neverReport) {
      neverReported_.push_back(std::move(request));
      lock.unlock();
      journal_.withheld(kind, ticket.number);
      return;
    }
    // The scenario's hold overrides the plan. Only a plan drawn from schedule_ can say held, so
    // schedule_ is not null where held() is called, and it hears only of requests held by its own
    // choice.
    if (holding_ || plan.report == ExploredSchedule::Report::held) {
      if (!holding_) {
        schedule_->held(place, plan.heldFor);
      }
      held_.push_back(std::move(request));
      return;
    }
    if (plan.report == ExploredSchedule::Report::delayed) {
      queue_.push_back(std::move(request));
      // Released before the signal, because the woken thread's predicate locks mutex_.
      lock.unlock();
      requestQueued_.signal();
      return;
    }
    // Counted before the lock is released, so that waitUntilReported() cannot take this request
    // for finished while serverDone runs.
    ++reportsInProgress_;
  }
  // Called without mutex_: serverDone runs the module's code, and a new request made from inside
  // it would lock mutex_ again in accept().
  report(request);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --reportsInProgress_;
  }
  reportEnded_.signal();
}

void EngineActionServers::report(Request& request) {
  qel::platform::schedulePoint("serverDone");
  const std::string name = requestName(request.kind, request.ticket.number);
  try {
    const TimelineSpan span(journal_.timeline(),
                            "serverDone " + (nameServers_ ? request.server + " " : "") + name,
                            {{"server", request.server}});
    request.notification->serverDone();
  } catch (const std::exception& e) {
    // A std::exception from serverDone is logged and goes no further; the request still counts as
    // reported, so waiters do not hang on it.
    journal_.failure("serverDone failed", "serverDone of " +
                                              (nameServers_ ? request.server + " " : "") + name +
                                              " threw: " + e.what());
  }
  journal_.reported(request.kind, request.ticket.number, request.server, nameServers_);
  // Dropped before the caller lowers reportsInProgress_, so once waitUntilReported() answers true,
  // no reported request still holds its notification here.
  request.notification.reset();
}

void EngineActionServers::reportingLoop() {
  setThreadRole(ThreadRole::reporting);
  useFineTimerSlack();
  const bool scheduled = qel::platform::onScheduledThread();
  for (;;) {
    // Waits without a deadline. The predicate locks mutex_, so each round has to arrive here with
    // it released.
    requestQueued_.waitUntil(
        Handoff::Clock::time_point::max(),
        [this] {
          const std::lock_guard<std::mutex> lock(mutex_);
          return stopping_ || !queue_.empty() || !chosen_.empty();
        },
        "requests");
    std::unique_lock<std::mutex> lock(mutex_);
    // Stopping wins over waiting requests; they stay in their containers, where
    // heldNotifications() finds them.
    if (stopping_) {
      return;
    }
    if (chosen_.empty() && scheduled) {
      // Under the token scheduler a report's delay is counted in the
      // scheduler's steps, not in time, so that a schedule replays.
      for (int step = queue_.front().delaySteps; step > 0; --step) {
        lock.unlock();
        qel::platform::schedulePoint("report delay");
        lock.lock();
      }
      if (stopping_) {
        return;
      }
    } else if (chosen_.empty()) {
      // Only this thread takes from the queue: its front stays while it waits.
      while (!stopping_ && chosen_.empty() && clock_.now() < queue_.front().due) {
        clock_.sleepUntil(lock, changed_, queue_.front().due);
      }
      if (stopping_) {
        return;
      }
    }
    std::deque<Request>& from = chosen_.empty() ? queue_ : chosen_;
    Request request = std::move(from.front());
    from.pop_front();
    ++reportsInProgress_;
    // Set under the same lock as the removal from chosen_, so choiceOutstandingLocked() sees no
    // gap between chosen and being reported. Places start at 1, which leaves 0 free to mean none.
    reportingChosen_ = &from == &chosen_ ? request.place : 0;
    lock.unlock();
    report(request);
    lock.lock();
    if (reportingChosen_ != 0) {
      // Waiters need mutex_ to look again, so they see reportingChosen_ already cleared below.
      changed_.notify_all();
    }
    reportingChosen_ = 0;
    --reportsInProgress_;
    lock.unlock();
    reportEnded_.signal();
  }
}

// Held requests and the one kept for good do not count as outstanding, so they do not delay the
// answer.
bool EngineActionServers::waitUntilReported(std::chrono::milliseconds timeout,
                                            Interruption* interruption) {
  const auto reported = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() && chosen_.empty() && reportsInProgress_ == 0;
  };
  const auto deadline = Handoff::Clock::now() + timeout;
  if (interruption == nullptr) {
    return reportEnded_.waitUntil(deadline, reported, "reports");
  }
  // Makes an interruption signal the same Handoff the wait uses; without it the wait would notice
  // the request only at the next report or the deadline.
  const Interruption::Wake wake(*interruption, [this] { reportEnded_.signal(); });
  reportEnded_.waitUntil(
      deadline, [&] { return interruption->requested() || reported(); }, "reports");
  // The wait may have ended through an interruption, so the reports are checked once more.
  return reported();
}

void EngineActionServers::setHolding(bool holding) {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = holding;
}

bool EngineActionServers::chooseLocked(int place) {
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [place](const Request& r) { return r.place == place; });
  if (held == held_.end()) {
    return false;
  }
  chosen_.push_back(std::move(*held));
  held_.erase(held);
  // Both wake-ups are needed: changed_ reaches a reporting thread sleeping until a queued report
  // is due, requestQueued_ one that is idle.
  changed_.notify_all();
  requestQueued_.signal();
  return true;
}

bool EngineActionServers::choiceOutstandingLocked(int place) const {
  return reportingChosen_ == place ||
         std::any_of(chosen_.begin(), chosen_.end(),
                     [place](const Request& r) { return r.place == place; });
}

// On timedOut the request is not put back among the held ones: it stays chosen or under way, and
// the reporting thread may still report it later.
EngineActionServers::HeldReport EngineActionServers::reportHeld(int place,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!chooseLocked(place)) {
    return HeldReport::notHeld;
  }
  return boundedWait(
             changed_, lock, timeout, [&] { return !choiceOutstandingLocked(place); }, "report")
             ? HeldReport::reported
             : HeldReport::timedOut;
}

bool EngineActionServers::reportAllHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<int> places;
  // Each pass removes the front of held_, so the loop ends. The places are noted first because the
  // requests leave chosen_ as they are reported. The one timeout covers them all, and with nothing
  // held the condition is true from the start.
  while (!held_.empty()) {
    places.push_back(held_.front().place);
    chooseLocked(places.back());
  }
  return boundedWait(
      changed_, lock, timeout,
      [&] {
        return std::none_of(places.begin(), places.end(),
                            [this](int place) { return choiceOutstandingLocked(place); });
      },
      "reports");
}

std::vector<int> EngineActionServers::heldPlaces() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> places;
  for (const Request& request : held_) {
    places.push_back(request.place);
  }
  return places;
}

std::string EngineActionServers::heldText() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const Request& request : held_) {
    text += (text.empty() ? "" : ", ") + std::to_string(request.place) + " (" +
            requestName(request.kind, request.ticket.number) + ")";
  }
  return text.empty() ? "none" : text;
}

int EngineActionServers::requestsMade() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

template <typename Requests>
bool EngineActionServers::namedIn(const Requests& requests, const std::string& name) {
  return std::any_of(requests.begin(), requests.end(), [&name](const Request& r) {
    return requestName(r.kind, r.ticket.number) == name;
  });
}

bool EngineActionServers::isHeld(const std::string& request) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return namedIn(held_, request);
}

// A request leaves queue_ or chosen_ just before report() runs, so one being reported already
// answers false.
bool EngineActionServers::awaitsReport(const std::string& request) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return namedIn(held_, request) || namedIn(chosen_, request) || namedIn(queue_, request) ||
         namedIn(neverReported_, request);
}

void EngineActionServers::shutdown() {
  {
    // Setting the flag under mutex_ keeps the reporting thread from missing it between its own
    // check and its sleep.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  requestQueued_.signal();
  // Joined without mutex_, which the reporting thread needs to finish. A later call finds the
  // thread no longer joinable and skips this.
  if (reportingThread_.joinable()) {
    const qel::platform::BlockedRegion joining("join");
    reportingThread_.join();
  }
}

std::vector<std::string> EngineActionServers::heldNotifications() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> held;
  for (const Request& request : neverReported_) {
    held.push_back(requestName(request.kind, request.ticket.number) + " (never reported)");
  }
  for (const Request& request : queue_) {
    held.push_back(requestName(request.kind, request.ticket.number) + " (not yet reported)");
  }
  // Chosen requests not yet taken by the reporting thread are listed as held too.
  for (const auto* requests : {&held_, &chosen_}) {
    for (const Request& request : *requests) {
      held.push_back(requestName(request.kind, request.ticket.number) + " (held)");
    }
  }
  return held;
}

// Looks at queue_ alone: held and chosen requests wait on the scenario and are not blamed.
std::vector<std::string> EngineActionServers::overdueRequests() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> overdue;
  for (Request& request : queue_) {
    if (request.blamed) {
      continue;
    }
    request.blamed = true;
    const std::optional<int>& state = request.ticket.state;
    overdue.push_back(requestName(request.kind, request.ticket.number) +
                      (state ? " (requested in state " + std::to_string(*state) + ")" : ""));
  }
  return overdue;
}

NamedActionServer::NamedActionServer(std::shared_ptr<EngineActionServers> servers, std::string name)
    : servers_(std::move(servers)), name_(std::move(name)) {}

void NamedActionServer::start(
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  servers_->accept(name_, RequestKind::start, std::move(notification));
}

void NamedActionServer::stop(
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  servers_->accept(name_, RequestKind::stop, std::move(notification));
}

// Each server shares ownership of `servers`, so a module that keeps one also keeps the queue and
// the reporting thread alive.
HostEngineInformation::HostEngineInformation(const std::shared_ptr<EngineActionServers>& servers) {
  for (const std::string& name : servers->names()) {
    servers_.emplace_back(name, std::make_shared<NamedActionServer>(servers, name));
  }
}

std::shared_ptr<qel::iface::eii::IActionServer> HostEngineInformation::getActionServer(
    const std::string& name) {
  std::vector<std::string> served;
  for (const auto& [known, server] : servers_) {
    if (known == name) {
      return server;
    }
    // Names are escaped for the message only; the comparison above uses them as they are.
    served.push_back("\"" + printable(known) + "\"");
  }
  throw std::invalid_argument("the engine has no action server named \"" + printable(name) +
                              "\"; it serves " + joined(served, ", ") + "; pass --action-server " +
                              printable(name) + " to serve it");
}

}  // namespace jeq::host
