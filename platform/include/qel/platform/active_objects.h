// Host-side API of the active-object stand-in.
//
// IObjectFactory::GetObjectFactory() returns the threaded factory below
// unless the host installed another one. Every active object that the
// threaded factory makes runs its actions on one thread of its own, in FIFO
// order, and releases each action after its execute() returns. An exception
// from execute() is caught, written to the trace sink and the thread goes on.
// When the last reference goes, the actions already enqueued still run, then
// the thread ends; the last reference may be dropped on the object's own
// thread (the thread is then detached instead of joined).
//
// An idle worker spins for new work only as its IdlePolicy answers (see
// qel/platform/idle_policy.h); a host that wants latency at any price calls
// setIdlePolicySettings(latencyAtAnyPrice()) before the active objects are
// made, for example before the module's connect step.
//
// Before a host unloads a library whose code may sit in queued actions, it
// waits until liveActiveObjects() is zero.
#ifndef QEL_PLATFORM_ACTIVE_OBJECTS_H
#define QEL_PLATFORM_ACTIVE_OBJECTS_H

#include <chrono>
#include <cstddef>
#include <memory>

#include "qel/iface/ao/IObjectFactory.h"
#include "qel/platform/api.h"

namespace qel::platform {

// The stand-in's own factory of threaded active objects.
QEL_PLATFORM_API std::shared_ptr<qel::iface::ao::IObjectFactory> threadedObjectFactory();

// Installs `factory`; nullptr restores the threaded factory.
QEL_PLATFORM_API void setObjectFactory(std::shared_ptr<qel::iface::ao::IObjectFactory> factory);

// Active objects of the threaded factory whose thread has not yet ended.
QEL_PLATFORM_API std::size_t liveActiveObjects();

// Actions enqueued on threaded active objects and not yet released.
QEL_PLATFORM_API std::size_t pendingActions();

// Waits until liveActiveObjects() is zero or `timeout` passes; answers
// whether it reached zero.
QEL_PLATFORM_API bool waitForNoActiveObjects(std::chrono::milliseconds timeout);

// Whether the calling thread is the thread of a threaded active object.
QEL_PLATFORM_API bool onActiveObjectThread();

// Points of the threaded active objects at which a test may hold the thread
// that reaches them, to force an interleaving of its counts.
enum class ActiveObjectTestPoint {
  // In enqueue, on the producer: the action is queued and counted, the
  // queue's lock released, the worker not yet signalled.
  kEnqueueUnlocked,
  // In pendingActions(): between the reads of an object's two counts.
  kBetweenPendingReads,
};
using ActiveObjectTestHook = void (*)(ActiveObjectTestPoint point);

// For tests only: installs `hook` (nullptr: none), called on the thread that
// reaches a point; it may block. With none installed, a point costs one
// relaxed atomic load.
QEL_PLATFORM_API void setActiveObjectTestHook(ActiveObjectTestHook hook);

}  // namespace qel::platform

#endif  // QEL_PLATFORM_ACTIVE_OBJECTS_H
