// AConfigureActionClient: the transition-action client that configures the
// print engine.
//
// evaluateState answers true exactly when the state is 3 and the engine is
// not configured. performAction asks the "JeqConfigureAction" server to
// start; when the server reports done, the client marks itself configured
// and runs the caller's completion on the client's own active object.
// stateChanged with 1 or 7, on a configured client, asks the server to stop
// and clears the mark once the stop is reported done.
//
// Lifetime: a client must be owned by std::shared_ptr (it is created with
// `new` and put at once under one). Reports can arrive after the last owner
// has gone; they then change nothing and post nothing.
//
// Threads: the constructor, initialize and close run on the module
// framework's thread; evaluateState, performAction and stateChanged on the
// transition-action server's threads, concurrently; the done callbacks on the
// action server's reporting thread; completions on the active object's
// thread. `configured` is written with release and read with acquire
// ordering, so a thread that sees it true also sees what the report that set
// it saw.
#ifndef DVCSTATUS_JEQ_CONFIGURE_ACTION_H
#define DVCSTATUS_JEQ_CONFIGURE_ACTION_H

#include <atomic>
#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "qel/iface/ao/IActiveObject.h"
#include "qel/iface/eii/IActionServer.h"
#include "qel/iface/eii/IEngineInformationInterface.h"

namespace qel::dvcprx::jeq {

// Owns the client's active object from construction to destruction.
// Fixed by the framework: the name and the one member, though it serves nothing else.
class ActiveService {
 public:
  // Makes a new active object through the process's object factory; the
  // factory is held only while it does so.
  ActiveService();
  ~ActiveService();
  ActiveService(const ActiveService&) = delete;
  ActiveService& operator=(const ActiveService&) = delete;

  // Never replaced or emptied between construction and destruction.
  std::shared_ptr<qel::iface::ao::IActiveObject> activeObject;
};

// Fixed by the framework: the name, and ITransitionActionClient then noncopyable as first bases.
class AConfigureActionClient : public ITransitionActionClient,
                               private boost::noncopyable,
                               public std::enable_shared_from_this<AConfigureActionClient> {
 public:
  // Makes the client's active object; no other outside call.
  AConfigureActionClient();

  // Releases the action server, the engine-information interface, then the
  // active object. Outstanding requests are not cancelled.
  ~AConfigureActionClient() override;

  // Connects to the engine-information interface and obtains the
  // "JeqConfigureAction" server. Module framework's thread, before the
  // client is registered.
  void initialize();

  // Drops the action server, then the engine-information interface. Module
  // framework's thread, after the client is unregistered.
  void close();

  // True exactly when `state` is 3 and the engine is not configured; writes
  // a level-2 trace line with the verdict. No lock, no allocation.
  bool evaluateState(int state) override;

  // Starts one configure request; `done` runs on the client's active object
  // once the server reports the request done. Returns without waiting.
  void performAction(int state, const boost::function<void()>& done) override;

  // On a configured client and state 1 or 7, starts one stop request;
  // `configured` is cleared once the server reports it done.
  void stateChanged(int state) override;

 private:
  friend class ModulePeer;  // Test seam: read-only access for jeq/test/module_peer.h.

  // Fixed by the framework: these five members' names and order, and the recursive mutex.
  // Serialises performAction calls; taken by performAction alone.
  boost::recursive_mutex mutex;
  // Written by construction and destruction only.
  ActiveService service;
  // Set by a configure report, cleared by a stop report (reporting thread);
  // read by evaluateState and stateChanged. Release stores, acquire loads.
  std::atomic<bool> configured{false};
  // Written by initialize and close (module framework's thread) only.
  std::shared_ptr<qel::iface::eii::IEngineInformationInterface> engineInfo;
  // Written by initialize and close only; read by performAction and
  // stateChanged, which the module's order of steps keeps apart from those.
  std::shared_ptr<qel::iface::eii::IActionServer> actionServer;
};

}  // namespace qel::dvcprx::jeq

#endif  // DVCSTATUS_JEQ_CONFIGURE_ACTION_H
