#include "worker/action_server.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/thread_role.h"
#include "common/timeline.h"

namespace jeq::host {

ConfigureActionServer::ConfigureActionServer(ActionServerOptions options, Journal& journal)
    : options_(options), journal_(journal), reportingThread_([this] { reportingLoop(); }) {}

ConfigureActionServer::~ConfigureActionServer() { shutdown(); }

void ConfigureActionServer::start(
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  accept(RequestKind::start, std::move(notification));
}

void ConfigureActionServer::stop(
    std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  accept(RequestKind::stop, std::move(notification));
}

void ConfigureActionServer::accept(
    RequestKind kind, std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) {
  const RequestTicket ticket = journal_.request(kind);
  Request request{kind, ticket, std::move(notification),
                  std::chrono::steady_clock::now() + options_.reportDelay};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const int place = ++requests_;
    const int failAt = kind == RequestKind::start ? options_.failStart : options_.failStop;
    if (ticket.number == failAt) {
      lock.unlock();
      throw std::runtime_error(std::string(kActionName) + " refused " +
                               requestName(kind, ticket.number) + " (rehearsed with --fail-" +
                               requestKindName(kind) + " " + std::to_string(failAt) + ")");
    }
    if (place == options_.neverReport) {
      neverReported_.push_back(std::move(request));
      lock.unlock();
      journal_.withheld(kind, ticket.number);
      return;
    }
    if (!options_.reportInline) {
      queue_.push_back(std::move(request));
      changed_.notify_all();
      return;
    }
    ++reportsInProgress_;
  }
  report(request);
  const std::lock_guard<std::mutex> lock(mutex_);
  --reportsInProgress_;
  changed_.notify_all();
}

void ConfigureActionServer::report(Request& request) {
  const std::string name = requestName(request.kind, request.ticket.number);
  try {
    const TimelineSpan span(journal_.timeline(), "serverDone " + name);
    request.notification->serverDone();
  } catch (const std::exception& e) {
    journal_.failure("serverDone failed", "serverDone of " + name + " threw: " + e.what());
  }
  journal_.reported(request.kind, request.ticket.number);
  request.notification.reset();
}

void ConfigureActionServer::reportingLoop() {
  setThreadRole(ThreadRole::reporting);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    const auto due = queue_.front().due;
    if (changed_.wait_until(lock, due, [this] { return stopping_; })) {
      return;
    }
    Request request = std::move(queue_.front());
    queue_.pop_front();
    ++reportsInProgress_;
    lock.unlock();
    report(request);
    lock.lock();
    --reportsInProgress_;
    changed_.notify_all();
  }
}

bool ConfigureActionServer::waitUntilReported(std::chrono::milliseconds timeout,
                                              Interruption* interruption) {
  const auto reported = [this] { return queue_.empty() && reportsInProgress_ == 0; };
  if (interruption == nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, reported);
  }
  const Interruption::Wake wake(*interruption, [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return reported() || interruption->requested(); });
  return reported();
}

void ConfigureActionServer::shutdown() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (reportingThread_.joinable()) {
    reportingThread_.join();
  }
}

std::vector<std::string> ConfigureActionServer::heldNotifications() const {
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

std::vector<std::string> ConfigureActionServer::overdueRequests() {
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

HostEngineInformation::HostEngineInformation(std::shared_ptr<ConfigureActionServer> server)
    : server_(std::move(server)) {}

std::shared_ptr<qel::iface::eii::IActionServer> HostEngineInformation::getActionServer(
    const std::string& name) {
  if (name != ConfigureActionServer::kActionName) {
    throw std::invalid_argument("the engine has no action server named \"" + name +
                                "\"; it serves only \"" + ConfigureActionServer::kActionName +
                                "\"");
  }
  return server_;
}

}  // namespace jeq::host
