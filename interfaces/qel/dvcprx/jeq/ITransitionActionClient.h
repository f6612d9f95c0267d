// ITransitionActionClient: the contract between the transition-action server
// and a client that has work to do on engine state transitions.
//
// From the start of registerClient until unregisterClient returns, the server
// may call the three operations on threads of its own, concurrently; a client
// must not assume the calls are serialised.
#ifndef QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H
#define QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H

#include <boost/function.hpp>

#include "qel/iface/IReference.h"

namespace qel::dvcprx::jeq {

// Fixed by the platform: the base, and the destructor then these three in slot order.
struct ITransitionActionClient : qel::iface::IReference {
  ~ITransitionActionClient() override = default;

  // Whether the client has work to do in transition state `state`.
  virtual bool evaluateState(int state) = 0;

  // Asks the client to do its work. The client copies `done`, keeps no
  // reference to the caller's object, and runs its copy once the work is
  // complete, on a thread of the client's own.
  virtual void performAction(int state, const boost::function<void()>& done) = 0;

  // Tells the client of transition state `state`.
  virtual void stateChanged(int state) = 0;
};

}  // namespace qel::dvcprx::jeq

#endif  // QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H
