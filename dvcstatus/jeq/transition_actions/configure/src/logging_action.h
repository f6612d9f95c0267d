// LoggingAction: the action that carries a completion to an active object.
#ifndef DVCSTATUS_JEQ_LOGGING_ACTION_H
#define DVCSTATUS_JEQ_LOGGING_ACTION_H

#include <boost/function.hpp>

#include "qel/iface/ao/IAction.h"

namespace qel::service {

// Fixed by the framework: the name and namespace, though it logs nothing.
class LoggingAction : public qel::iface::ao::IAction {
 public:
  // Takes its own copy of `function`.
  explicit LoggingAction(boost::function<void()> function);
  ~LoggingAction() override;

  // Runs `function` on the active object's thread; throws
  // boost::bad_function_call ("call to empty boost::function") when it is
  // empty.
  void execute() override;

 private:
  // Fixed by the framework: the name and boost::function.
  boost::function<void()> function;
};

}  // namespace qel::service

#endif  // DVCSTATUS_JEQ_LOGGING_ACTION_H
