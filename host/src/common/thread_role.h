// Thread roles: which part of the host (or of the platform) a thread plays.
//
// Every thread the host starts declares its role once, at its start, with
// setThreadRole; the role is kept in thread-local storage, so reading it
// needs no lock. The active object's thread belongs to the platform and is
// recognised through qel::platform::onActiveObjectThread() instead.
#ifndef JEQ_HOST_COMMON_THREAD_ROLE_H
#define JEQ_HOST_COMMON_THREAD_ROLE_H

namespace jeq::host {

enum class ThreadRole {
  lifecycle,
  transitionServer,
  reporting,
  activeObject,
  other,
};

// Declares the calling thread's role and gives the thread that name in the
// operating system (shortened to what the system allows). The lifecycle
// role belongs to the program's main thread, which keeps the program's name.
void setThreadRole(ThreadRole role);

// The calling thread's role: activeObject on the thread of a platform active
// object, else the role the thread declared, else other.
ThreadRole currentThreadRole();

// The role's name as the output shows it, e.g. "transition-server".
const char* roleName(ThreadRole role);

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_THREAD_ROLE_H
