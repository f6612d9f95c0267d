/*
 * Gathers the evidence for whether a module library can be unloaded. Threads are found by
 * comparing a snapshot of the process's thread ids with a later listing. Platform holdings are
 * read from live counters and the two servers at the moment of the call, so a result describes
 * that instant only. Leftovers become phrases for a message, and an empty result means nothing was
 * found.
 */
#include "worker/unload_check.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/text.h"
#include "qel/platform/active_objects.h"
#include "worker/poll_until.h"

namespace jeq::host {
namespace {

std::set<long> threadIds() {
  std::set<long> ids;
  DIR* dir = opendir("/proc/self/task");
  // Without a listing the set is empty: a later count then comes to 0, while a snapshot taken this
  // way makes every thread listed later look new.
  if (dir == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    // Skips "." and ".."; the other entries are named by decimal thread id.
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
    // Threads that have ended since do not offset new ones: a snapshot of {10, 11} against {10,
    // 12} now gives 1.
    started += ids_.count(id) == 0 ? 1 : 0;
  }
  return started;
}

std::size_t ThreadCensus::startedSinceWithin(std::chrono::milliseconds bound) const {
  std::size_t started = 0;
  // The lambda leaves its latest count in `started`, so a timeout still returns how many threads
  // remained.
  pollUntil(std::chrono::steady_clock::now() + bound, [this, &started] {
    started = startedSince();
    return started == 0;
  });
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
  // An action counts until it is released, so one that is still executing is included.
  if (const std::size_t n = qel::platform::pendingActions(); n != 0) {
    held.push_back(plural(n, "queued action"));
  }
  if (const std::size_t n = qel::platform::liveActiveObjects(); n != 0) {
    held.push_back(plural(n, "live active object"));
  }
  return held;
}

qel::platform::LifecycleStep releasingStep(qel::platform::LifecycleStep step) {
  using qel::platform::LifecycleStep;
  switch (step) {
    case LifecycleStep::connectModule:
      return LifecycleStep::disconnectModule;
    case LifecycleStep::startModule:
      return LifecycleStep::stopModule;
    case LifecycleStep::infraRegisterModule:
      return LifecycleStep::infraStopModule;
    default:
      return LifecycleStep::terminateModule;
  }
}

std::string releaseProblem(const std::vector<qel::platform::LifecycleStep>& registeredIn,
                           bool engineHeld) {
  std::vector<std::string> parts;
  // The set yields each step once, so clients of one step share a sentence: two from connectModule
  // and one from startModule give two parts, the first in the plural.
  for (const qel::platform::LifecycleStep step :
       std::set<qel::platform::LifecycleStep>(registeredIn.begin(), registeredIn.end())) {
    const std::size_t n = std::count(registeredIn.begin(), registeredIn.end(), step);
    const char* const release = qel::platform::stepName(releasingStep(step));
    parts.push_back(std::string(n == 1 ? "the client" : "the clients") + " registered in " +
                    qel::platform::stepName(step) + (n == 1 ? " is" : " are") +
                    " still registered after " + release + "; unregister " +
                    (n == 1 ? "it" : "them") + " in " + release);
  }
  if (!parts.empty()) {
    // A client still registered holds what it holds through the host.
    return joined(parts, "; and ");
  }
  std::vector<std::string> kept;
  if (engineHeld) {
    kept.emplace_back("the engine information or its action server");
  }
  if (const std::size_t n = qel::platform::liveActiveObjects(); n != 0) {
    kept.push_back(plural(n, "live active object"));
  }
  if (const std::size_t n = qel::platform::pendingActions(); n != 0) {
    kept.push_back(plural(n, "queued action"));
  }
  if (kept.empty()) {
    return {};
  }
  // No registering step points to the culprit here, so disconnectModule is named for all of these
  // leftovers.
  const char* const release =
      qel::platform::stepName(qel::platform::LifecycleStep::disconnectModule);
  return "the module still holds " + joined(kept, ", ") + " after " + release +
         "; release what its clients hold in " + release;
}

}  // namespace jeq::host
