/*
 * Keeps the registered transition clients in a list that tests can inspect, in order of
 * registration. Registering and unregistering pass through an optional fault gate first, so an
 * injected fault leaves the list as it was. One mutex guards the list and the count of unknown
 * unregistrations, and it is held during the gate calls too.
 */
#include "jeq/test/fake_transition_server.h"

#include <algorithm>
#include <utility>

namespace jeq::test {

using qel::dvcprx::jeq::ITransitionActionClient;
using reliability::OutsideCall;

void FakeTransitionServer::registerClient(std::shared_ptr<ITransitionActionClient> client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (gate_) {
    gate_->enter(OutsideCall::registerClient);
  }
  clients_.push_back(std::move(client));
  if (gate_) {
    gate_->leave(OutsideCall::registerClient);
  }
}

void FakeTransitionServer::unregisterClient(std::shared_ptr<ITransitionActionClient> client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (gate_) {
    gate_->enter(OutsideCall::unregisterClient);
  }
  // Removes one entry only: a client registered twice needs two unregistrations.
  const auto found = std::find(clients_.begin(), clients_.end(), client);
  if (found == clients_.end()) {
    ++unknownUnregisters_;
  } else {
    clients_.erase(found);
  }
  if (gate_) {
    gate_->leave(OutsideCall::unregisterClient);
  }
}

// Compares addresses without dereferencing `client`.
bool FakeTransitionServer::isRegistered(const ITransitionActionClient* client) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(clients_.begin(), clients_.end(),
                     [client](const auto& held) { return held.get() == client; });
}

std::size_t FakeTransitionServer::registeredCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

// The client registered last among those still present, or null.
std::shared_ptr<ITransitionActionClient> FakeTransitionServer::client() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_.empty() ? nullptr : clients_.back();
}

int FakeTransitionServer::unknownUnregisters() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return unknownUnregisters_;
}

void FakeTransitionServer::releaseAll() {
  // Declared outside the locked block so that client destructors run after the mutex is free; one
  // that called back into this server would otherwise deadlock.
  std::vector<std::shared_ptr<ITransitionActionClient>> released;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    released.swap(clients_);
  }
}

}  // namespace jeq::test
