/*
 * Keeps a role per thread in thread-local storage and names the thread after it; the platform's
 * own answer comes before the stored role.
 */
#include "common/thread_role.h"

#include <pthread.h>

#include <string>

#include "qel/platform/active_objects.h"

namespace jeq::host {
namespace {

// Linux limits a thread's name to 15 characters.
constexpr std::size_t kMaxOsNameLength = 15;

// A thread that declares nothing reads as `other`.
thread_local ThreadRole tRole = ThreadRole::other;

}  // namespace

void setThreadRole(ThreadRole role) {
  tRole = role;
  if (role == ThreadRole::lifecycle) {
    return;
  }
  // The system refuses longer names instead of cutting them: "transition-server" becomes
  // "transition-serv".
  const std::string name = std::string(roleName(role)).substr(0, kMaxOsNameLength);
  pthread_setname_np(pthread_self(), name.c_str());
}

ThreadRole currentThreadRole() {
  if (qel::platform::onActiveObjectThread()) {
    return ThreadRole::activeObject;
  }
  return tRole;
}

const char* roleName(ThreadRole role) {
  switch (role) {
    case ThreadRole::lifecycle:
      return "lifecycle";
    case ThreadRole::transitionServer:
      return "transition-server";
    case ThreadRole::reporting:
      return "reporting";
    case ThreadRole::activeObject:
      return "active-object";
    case ThreadRole::other:
      break;
  }
  return "other";
}

}  // namespace jeq::host
