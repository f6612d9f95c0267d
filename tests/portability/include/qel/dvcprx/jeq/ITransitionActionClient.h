// ITransitionActionClient, with an optional notification before the three
// operations every client implements.
#ifndef PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H
#define PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H

#include <boost/function.hpp>

#include "qel/iface/IReference.h"

namespace qel::dvcprx::jeq {

struct ITransitionActionClient : qel::iface::IReference {
  ~ITransitionActionClient() override = default;

  // Tells the client that the server is about to stop.
  virtual void serverStopping() {}

  virtual bool evaluateState(int state) = 0;
  virtual void performAction(int state, const boost::function<void()>& done) = 0;
  virtual void stateChanged(int state) = 0;
};

}  // namespace qel::dvcprx::jeq

#endif  // PORTABILITY_QEL_DVCPRX_JEQ_ITRANSITIONACTIONCLIENT_H
