#include "worker/action_server.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "common/thread_role.h"
#include "common/timeline.h"

namespace jeq::host {
namespace {

class SteadyReportClock final : public ReportClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  Clock::time_point due) override {
    changed.wait_until(lock, due);
  }
};

}  // namespace

ReportClock& steadyReportClock() {
  static auto* const clock = new SteadyReportClock;
  return *clock;
}

EngineActionServers::EngineActionServers(ActionServerOptions options, Journal& journal,
                                         ReportClock& clock)
    : options_(std::move(options)),
      journal_(journal),
      nameServers_(options_.names != std::vector<std::string>{kDefaultActionServer}),
      clock_(clock),
      reportingThread_([this] { reportingLoop(); }) {}

EngineActionServers::~EngineActionServers() { shutdown(); }

void EngineActionServers::accept(
    const std::string& server, RequestKind kind,
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  const RequestTicket ticket = journal_.request(kind, server, nameServers_);
  Request request{server, kind, ticket, std::move(notification),
                  clock_.now() + options_.reportDelay};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const int place = ++requests_;
    const int failAt = kind == RequestKind::start ? options_.failStart : options_.failStop;
    if (ticket.number == failAt) {
      lock.unlock();
      throw std::runtime_error(server + " refused " + requestName(kind, ticket.number) +
                               " (rehearsed with --fail-" + requestKindName(kind) + " " +
                               std::to_string(failAt) + ")");
    }
    if (place == options_.neverReport) {
      neverReported_.push_back(std::move(request));
      lock.unlock();
      journal_.withheld(kind, ticket.number);
      return;
    }
    if (!options_.reportInline) {
      queue_.push_back(std::move(request));
      lock.unlock();
      requestQueued_.signal();
      return;
    }
    ++reportsInProgress_;
  }
  report(request);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --reportsInProgress_;
  }
  reportEnded_.signal();
}

void EngineActionServers::report(Request& request) {
  const std::string name = requestName(request.kind, request.ticket.number);
  try {
    const TimelineSpan span(journal_.timeline(),
                            "serverDone " + (nameServers_ ? request.server + " " : "") + name,
                            {{"server", request.server}});
    request.notification->serverDone();
  } catch (const std::exception& e) {
    journal_.failure("serverDone failed", "serverDone of " +
                                              (nameServers_ ? request.server + " " : "") + name +
                                              " threw: " + e.what());
  }
  journal_.reported(request.kind, request.ticket.number, request.server, nameServers_);
  request.notification.reset();
}

void EngineActionServers::reportingLoop() {
  setThreadRole(ThreadRole::reporting);
  useFineTimerSlack();
  for (;;) {
    requestQueued_.waitUntil(Handoff::Clock::time_point::max(), [this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      return stopping_ || !queue_.empty();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // Only this thread takes from the queue: its front stays while it waits.
    while (!stopping_ && clock_.now() < queue_.front().due) {
      clock_.sleepUntil(lock, changed_, queue_.front().due);
    }
    if (stopping_) {
      return;
    }
    Request request = std::move(queue_.front());
    queue_.pop_front();
    ++reportsInProgress_;
    lock.unlock();
    report(request);
    lock.lock();
    --reportsInProgress_;
    lock.unlock();
    reportEnded_.signal();
  }
}

bool EngineActionServers::waitUntilReported(std::chrono::milliseconds timeout,
                                            Interruption* interruption) {
  const auto reported = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() && reportsInProgress_ == 0;
  };
  const auto deadline = Handoff::Clock::now() + timeout;
  if (interruption == nullptr) {
    return reportEnded_.waitUntil(deadline, reported);
  }
  const Interruption::Wake wake(*interruption, [this] { reportEnded_.signal(); });
  reportEnded_.waitUntil(deadline, [&] { return interruption->requested() || reported(); });
  return reported();
}

void EngineActionServers::shutdown() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  requestQueued_.signal();
  if (reportingThread_.joinable()) {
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
  return held;
}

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
    served.push_back("\"" + printable(known) + "\"");
  }
  throw std::invalid_argument("the engine has no action server named \"" + printable(name) +
                              "\"; it serves " + joined(served, ", ") + "; pass --action-server " +
                              printable(name) + " to serve it");
}

}  // namespace jeq::host
