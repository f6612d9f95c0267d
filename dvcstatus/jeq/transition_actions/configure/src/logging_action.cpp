// LoggingAction. See logging_action.h.
#include "logging_action.h"

#include <utility>

#include <boost/throw_exception.hpp>

namespace qel::service {

// Inside the initialiser, `function` means the parameter, not the member, so the caller's copy is
// moved in, not copied again.
LoggingAction::LoggingAction(boost::function<void()> function) : function(std::move(function)) {}

LoggingAction::~LoggingAction() = default;

void LoggingAction::execute() {
  if (function.empty()) {
    boost::throw_exception(boost::bad_function_call());
  }
  function();
}

}  // namespace qel::service
