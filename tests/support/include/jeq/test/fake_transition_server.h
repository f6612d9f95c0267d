// FakeTransitionServer: the one fake of the transition-action server, which
// only holds its registered clients; the test's threads play its own. With
// a FaultGate, each call passes it first (OutsideCall::registerClient,
// OutsideCall::unregisterClient).
//
// Lifetime: owned by std::shared_ptr like the component it stands for; it
// holds each registered client by shared reference until it is unregistered
// or releaseAll drops it.
// Threads: any; every member takes the server's own lock. A gate, which is
// not synchronised, belongs to one thread: give one only to a server that
// one thread calls.
#ifndef JEQ_TEST_FAKE_TRANSITION_SERVER_H
#define JEQ_TEST_FAKE_TRANSITION_SERVER_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "jeq/reliability/fault_gate.h"
#include "qel/dvcprx/jeq/ITransitionActionServer.h"

namespace jeq::test {

class FakeTransitionServer final : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  explicit FakeTransitionServer(std::shared_ptr<reliability::FaultGate> gate = nullptr)
      : gate_(std::move(gate)) {}

  void registerClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;
  void unregisterClient(std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client) override;

  [[nodiscard]] bool isRegistered(const qel::dvcprx::jeq::ITransitionActionClient* client) const;
  [[nodiscard]] std::size_t registeredCount() const;
  // The client registered last and still registered, or nullptr.
  [[nodiscard]] std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client() const;
  // unregisterClient calls with a client that was not registered.
  [[nodiscard]] int unknownUnregisters() const;
  // Drops every client still registered, as a server that goes away does.
  void releaseAll();

 private:
  const std::shared_ptr<reliability::FaultGate> gate_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient>> clients_;
  int unknownUnregisters_ = 0;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_FAKE_TRANSITION_SERVER_H
