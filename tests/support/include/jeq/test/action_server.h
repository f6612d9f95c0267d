// ActionServer<Requests>: the one fake of the engine's action server. A small
// core turns each start and stop into a RequestKind and hands the request to
// its policy, `Requests`, which decides what the server does with it:
//
//   jeq::test::RecordingRequests        records it, runs a test's hook inside
//                                       the call (to report, throw or hold
//                                       the caller there)
//   jeq::reliability::ScriptedRequests  keeps it behind a fault gate until the
//                                       test reports it, or reports it inside
//   jeq::bench::ReportingRequests       reports it inline or from a reporter
//                                       thread, allocating nothing
//
// or what one test needs of its own (the stress test's policy). A policy has
// a member, public or protected,
//   void accept(RequestKind kind,
//               std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification);
// and the members a test uses, which the server offers as its own (it
// derives from the policy).
//
// Lifetime: owned by std::shared_ptr like the component it stands for; the
// policy is constructed from the server's constructor arguments, before the
// client can call it, and destroyed after the core.
// Threads: start and stop run on the calling thread, as the policy allows.
#ifndef JEQ_TEST_ACTION_SERVER_H
#define JEQ_TEST_ACTION_SERVER_H

#include <memory>
#include <utility>

#include "qel/iface/eii/IActionServer.h"
#include "qel/iface/eii/IServerDoneNotification.h"

namespace jeq::test {

// Which call of the action server a request came through.
enum class RequestKind { start, stop };

template <typename Requests>
class ActionServer final : public qel::iface::eii::IActionServer, public Requests {
 public:
  template <typename... Args>
  explicit ActionServer(Args&&... args) : Requests(std::forward<Args>(args)...) {}

  void start(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override {
    this->accept(RequestKind::start, std::move(notification));
  }
  void stop(std::shared_ptr<qel::iface::eii::IServerDoneNotification> notification) override {
    this->accept(RequestKind::stop, std::move(notification));
  }
};

}  // namespace jeq::test

#endif  // JEQ_TEST_ACTION_SERVER_H
