#include "worker/unload_check.h"

#include <dirent.h>

#include <cstdlib>
#include <thread>

#include "common/text.h"
#include "qel/platform/active_objects.h"

namespace jeq::host {
namespace {

std::set<long> threadIds() {
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    if (entry->d_name[0] != '.') {
      ids.insert(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  closedir(dir);
  return ids;
}

}  // namespace

ThreadCensus::ThreadCensus() : ids_(threadIds()) {}

std::size_t ThreadCensus::startedSince() const {
  std::size_t started = 0;
  for (const long id : threadIds()) {
    started += ids_.count(id) == 0 ? 1 : 0;
  }
  return started;
}

std::size_t ThreadCensus::startedSinceWithin(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t started = startedSince();
  while (started != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    started = startedSince();
  }
  return started;
}

std::vector<std::string> stillHeld(const HostTransitionServer& transitionServer,
                                   const EngineActionServers& actionServer) {
  std::vector<std::string> held;
  if (const std::size_t n = transitionServer.registeredClients(); n != 0) {
    held.push_back(plural(n, "registered client"));
  }
  for (const std::string& request : actionServer.heldNotifications()) {
    held.push_back("the notification of " + request);
  }
  if (const std::size_t n = qel::platform::pendingActions(); n != 0) {
    held.push_back(plural(n, "queued action"));
  }
  if (const std::size_t n = qel::platform::liveActiveObjects(); n != 0) {
    held.push_back(plural(n, "live active object"));
  }
  return held;
}

}  // namespace jeq::host
