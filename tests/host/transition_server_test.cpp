// HostTransitionServer with held requests: a transition delivered without
// settling leaves its completion pending, a settle waits for no completion
// whose request is held, and a completion that runs before its request is
// reported is a failure.
#include "worker/transition_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_role.h"
#include "common/timeline.h"
#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "recording_sink.h"
#include "worker/action_server.h"
#include "worker/interrupt.h"
#include "worker/journal.h"

namespace jeq::host {
namespace {

constexpr std::chrono::milliseconds kBound{10000};

struct NoCallback : qel::iface::eii::IServerDoneNotification {
  void serverDone() override {}
};

// Asks for work in state 3, starts a request for each performAction and
// keeps each completion for the test to run.
class KeepingClient : public qel::dvcprx::jeq::ITransitionActionClient {
 public:
  explicit KeepingClient(std::shared_ptr<qel::iface::eii::IActionServer> server)
      : server_(std::move(server)) {}
  bool evaluateState(int state) override { return state == 3; }
  void performAction(int /*state*/, const boost::function<void()>& done) override {
    kept.push_back(done);
    server_->start(std::make_shared<NoCallback>());
  }
  void stateChanged(int /*state*/) override {}

  // Written on the worker during a transition, read by the test after it.
  std::vector<boost::function<void()>> kept;

 private:
  const std::shared_ptr<qel::iface::eii::IActionServer> server_;
};

TEST(HostTransitionServer, ACompletionBeforeItsReportIsAFailureAndAHeldOneIsNotWaitedFor) {
  testing::RecordingSink sink;
  Timeline timeline;
  Journal journal(sink, timeline, 1);
  Interruption interruption;
  auto servers = std::make_shared<EngineActionServers>(ActionServerOptions{}, journal);
  HostTransitionServer transitions(journal, *servers, kBound, interruption);
  auto client = std::make_shared<KeepingClient>(
      HostEngineInformation(servers).getActionServer(kDefaultActionServer));
  transitions.registerClient(client);

  servers->setHolding(true);
  transitions.deliverTransition(3);
  transitions.deliverTransition(3);
  ASSERT_EQ(client->kept.size(), 2U);
  transitions.settle();
  EXPECT_EQ(journal.counts().failures, 0) << "the settle waited for the held ones";

  setThreadRole(ThreadRole::activeObject);
  client->kept[0]();
  ASSERT_EQ(servers->reportHeld(2, kBound), EngineActionServers::HeldReport::reported);
  client->kept[1]();
  setThreadRole(ThreadRole::other);
  ASSERT_EQ(servers->reportHeld(1, kBound), EngineActionServers::HeldReport::reported);
  transitions.settle();

  EXPECT_EQ(sink.texts(EventKind::failure),
            std::vector<std::string>{
                "the completion of start #1 (client 1 in state 3) ran before the action server "
                "reported start #1; a client must run a completion only once its request is "
                "done"});
  EXPECT_EQ(journal.counts().completions, 2);
  transitions.unregisterClient(client);
  transitions.shutdown();
  servers->shutdown();
}

}  // namespace
}  // namespace jeq::host
