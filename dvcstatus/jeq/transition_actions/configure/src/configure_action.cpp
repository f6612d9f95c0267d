// AConfigureActionClient and ActiveService. See configure_action.h.
#include "configure_action.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/thread/lock_types.hpp>

#include "logging_action.h"
#include "object_factory.h"
#include "server_done_notification.h"
#include "trace/dus_trc.h"

namespace qel::dvcprx::jeq {

namespace {
// Fixed by the framework: the state codes, the trace level and each name below.
constexpr int kConfigureState = 3;
constexpr int kTraceLevel = 2;
constexpr const char* kEvaluateStateFunction =
    "qel::dvcprx::jeq::AConfigureActionClient::evaluateState";
constexpr const char* kComponent = "JEQ";
constexpr const char* kActionServerName = "JeqConfigureAction";

}  // namespace

AConfigureActionClient::AConfigureActionClient() = default;
AConfigureActionClient::~AConfigureActionClient() = default;

// Fixed by the framework: the trace text, and dus_trc_log on line 39, whose number is traced.
bool AConfigureActionClient::evaluateState(int state) {
  const bool verdict = state == kConfigureState && !configured.load(std::memory_order_acquire);
  if (trace_enabled(kTraceLevel) == 0) {
    return verdict;
  }
  const char* message =
      dus_trc_msg("AConfigureActionClient has %s.", verdict ? "SOMETHING_TO_DO" : "NOTHING_TO_DO");
  dus_trc_log(__FILE__, __LINE__, kEvaluateStateFunction, kComponent, message);
  return verdict;
}

ActiveService::ActiveService() : activeObject(newActiveObject("ActiveService::ActiveService")) {}

// Releases the active object without calling anything on it.
ActiveService::~ActiveService() = default;

namespace {

void requireOwner(const std::weak_ptr<AConfigureActionClient>& self, const char* operation) {
  if (!self.expired()) {
    return;
  }
  throw std::logic_error(std::string("AConfigureActionClient::") + operation +
                         ": the client is not owned by a std::shared_ptr; create it with new and "
                         "put it at once under a std::shared_ptr");
}

void requireActionServer(const std::shared_ptr<qel::iface::eii::IActionServer>& server,
                         const char* operation) {
  if (server) {
    return;
  }
  throw std::logic_error(std::string("AConfigureActionClient::") + operation +
                         ": no \"JeqConfigureAction\" action server; call initialize() before "
                         "the client is registered and close() only after it is unregistered");
}

// Runs `request`, which hands `notification` to the action server. If it
// throws before any report began, the notification is disarmed first so that
// it does not keep itself alive for good; a report that began (even one that
// failed inside the request) keeps its callback.
template <typename Request>
void sendRequest(ServerDoneNotification& notification, const Request& request) {
  try {
    request();
  } catch (...) {
    notification.disarmUnreported();
    throw;
  }
}

}  // namespace

void AConfigureActionClient::initialize() {
  std::shared_ptr<qel::iface::eii::IEngineInformationInterface> connected =
      qel::iface::eii::IEngineInformationInterface::Connect();
  if (!connected) {
    throw std::runtime_error(
        "AConfigureActionClient::initialize: the engine-information service returned no "
        "interface; check that the service is running, then connect the module again");
  }
  engineInfo = std::move(connected);
  const std::string name(kActionServerName);
  actionServer = engineInfo->getActionServer(name);
}

void AConfigureActionClient::close() {
  actionServer.reset();
  engineInfo.reset();
}

void AConfigureActionClient::performAction(int /*state*/, const boost::function<void()>& done) {
  std::weak_ptr<AConfigureActionClient> self = weak_from_this();
  requireOwner(self, "performAction");
  boost::unique_lock<boost::recursive_mutex> lock(mutex);
  requireActionServer(actionServer, "performAction");
  auto notification = std::make_shared<ServerDoneNotification>();
  // Runs on the reporting thread. Works on local copies of its captures, so
  // that nothing of the lambda is read once it has cleared itself; the
  // captures stay whole until then, so a report that failed can be repeated.
  // `done = done` makes the captured copy non-const, so that installing the
  // callback moves it instead of copying it once more.
  notification->callback = [self = std::move(self), notification, done = done] {
    // A copy, not a reference: the capture dies when the callback clears itself.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::shared_ptr<ServerDoneNotification> spent = notification;
    const std::shared_ptr<AConfigureActionClient> client = self.lock();
    if (!client) {
      spent->callback = nullptr;
      return;
    }
    client->configured.store(true, std::memory_order_release);
    // One block for the action and its reference count.
    std::shared_ptr<qel::iface::ao::IAction> action =
        std::make_shared<qel::service::LoggingAction>(done);
    client->service.activeObject->enqueue(std::move(action));
    spent->callback = nullptr;
  };
  sendRequest(*notification, [&] { actionServer->start(notification); });
}

void AConfigureActionClient::stateChanged(int state) {
  if (!configured.load(std::memory_order_acquire)) {
    return;
  }
  if (state != 1 && state != 7) {  // Fixed by the framework: the two codes that undo.
    return;
  }
  std::weak_ptr<AConfigureActionClient> self = weak_from_this();
  requireOwner(self, "stateChanged");
  requireActionServer(actionServer, "stateChanged");
  auto notification = std::make_shared<ServerDoneNotification>();
  // Runs on the reporting thread; see performAction.
  notification->callback = [self = std::move(self), notification] {
    // A copy, not a reference: the capture dies when the callback clears itself.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::shared_ptr<ServerDoneNotification> spent = notification;
    const std::shared_ptr<AConfigureActionClient> client = self.lock();
    if (client) {
      client->configured.store(false, std::memory_order_release);
    }
    spent->callback = nullptr;
  };
  sendRequest(*notification, [&] { actionServer->stop(notification); });
}

}  // namespace qel::dvcprx::jeq
