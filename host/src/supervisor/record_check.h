// RecordCheck: the supervisor's own account of one cycle's worker, record by
// record. The worker is the module's process, so its records are believed
// only as far as they are consistent with what the supervisor knows itself:
// the framework's lifecycle steps and their order, the scenario it parsed
// too, and the options. A record that is not (a step confirmed twice or out
// of order, an expectation the scenario does not hold, an outcome that
// contradicts the records before it, anything after the outcome) makes the
// worker's report damaged or forged.
//
// The check also keeps where the worker is and the bound of that stretch,
// both computed by the supervisor: the worker's place records only say
// which of the places that may come next it entered. Lifecycle steps,
// GetKul2Module, load and unload are bounded by --step-timeout; each client
// call of a transition by --timeout, and so each report the scenario makes;
// the host's own waits (completions, reports, settles, pauses, the teardown)
// by what the host allows them plus kHostSlack.
//
// A value owned by the supervisor's thread for one cycle; no thread safety.
#ifndef JEQ_HOST_SUPERVISOR_RECORD_CHECK_H
#define JEQ_HOST_SUPERVISOR_RECORD_CHECK_H

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/event_stream.h"
#include "common/options.h"
#include "common/scenario.h"

namespace jeq::host {

class RecordCheck {
 public:
  // What the host's own code may take beyond the waits it bounds itself.
  static constexpr std::chrono::milliseconds kHostSlack{1000};

  // `options` and `scenario` outlive the check.
  RecordCheck(const Options& options, const Scenario& scenario);

  // Takes the worker's next record: answers nothing when it is consistent,
  // or what makes it not, e.g. "stopModule confirmed while startModule
  // runs". `interrupted`: whether the supervisor asked the worker to end
  // its scenario. Never throws for any record.
  [[nodiscard]] MaybeError take(const Frame& frame, bool interrupted);

  // Whether the latest record changed the place (and began a new stretch).
  [[nodiscard]] bool moved() const { return moved_; }
  // Where the worker is, as messages name it: "connectModule",
  // "evaluateState in state 3", "the scenario".
  [[nodiscard]] const std::string& place() const { return place_; }
  // The latest lifecycle step the worker entered, or the place before any.
  [[nodiscard]] const std::string& lastStep() const;
  // The bound of the current stretch, from its start.
  [[nodiscard]] std::chrono::milliseconds bound() const { return bound_; }
  // The message for a worker stopped because its stretch outlasted its
  // bound in cycle `cycle`.
  [[nodiscard]] std::string overrun(int cycle) const;

 private:
  enum class Stage { start, load, entry, steps, scenario, teardown, unload, ended };

  MaybeError takePlace(const Frame& frame, bool interrupted);
  [[nodiscard]] MaybeError takeState(const std::string& text) const;
  [[nodiscard]] MaybeError takeServed(const std::string& text) const;
  MaybeError takeStep(const std::string& text);
  // Enters a settle named `what`: its completions, then its reports.
  void enterSettle(const std::string& what);
  MaybeError takeCall(const std::string& text);
  // A held request the explored schedule reports (--explore only): "report
  // N", in a transition or a settle.
  MaybeError takeExploredReport(const std::string& text);
  MaybeError takeExpectation(const std::string& text);
  [[nodiscard]] MaybeError takeOutcome(const std::string& text) const;
  // The lifecycle step that is to run next, or "" after the last.
  [[nodiscard]] std::string nextStep() const;
  // Enters `place`, bounded by `bound`; `overrun` names what did not end
  // ("connectModule did not return"), `advice` what to do then.
  void enter(std::string place, std::chrono::milliseconds bound, std::string overrun,
             const char* advice);

  const Options& options_;
  const Scenario& scenario_;

  Stage stage_ = Stage::start;
  std::size_t confirmed_ = 0;
  // Whether the step nextStep() was entered and not yet confirmed.
  bool inStep_ = false;
  bool loaded_ = false;
  // The next scenario step the worker may reach.
  std::size_t next_ = 0;
  // The state of the transition under way, and how far its calls got
  // (stateChanged, evaluateState, performAction, completions, reports).
  int transitionState_ = 0;
  bool inTransition_ = false;
  int callPhase_ = 0;
  // Whether the worker announced the settle before the expectation at
  // next_ (or, past the last step, the scenario's final settle).
  bool settling_ = false;
  // Whether the teardown's reports after the client's release were entered.
  bool reportedAfterRelease_ = false;

  bool moved_ = false;
  std::string place_ = "the worker's start";
  std::string lastStep_;
  std::chrono::milliseconds bound_;
  // What the overrun message names as not ended, and its advice.
  std::string overrun_;
  const char* advice_ = "";
};

}  // namespace jeq::host

#endif  // JEQ_HOST_SUPERVISOR_RECORD_CHECK_H
