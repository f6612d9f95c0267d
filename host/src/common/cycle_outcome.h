// What one cycle came to, as the worker reports it and the supervisor counts
// it, and the tallies of a run's expectations.
//
// The worker fills a CycleOutcome as its cycle runs and sends the parts only
// it knows (exit code, load, unload) as the text of its last record; the
// supervisor reads that text back into its own copy (applyOutcome). Plain
// values; no state.
#ifndef JEQ_HOST_COMMON_CYCLE_OUTCOME_H
#define JEQ_HOST_COMMON_CYCLE_OUTCOME_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/counts.h"

namespace jeq::host {

struct CycleOutcome {
  // An ExitCode: ok, failed (a run-time failure or a failed expectation),
  // unusable (the library or module could not be used).
  int exitCode = 0;
  // False when the library stays loaded; no further cycle may run then.
  bool unloaded = false;
  // Whether dlopen succeeded.
  bool loaded = false;
  int stepsConfirmed = 0;
  int expectationsHeld = 0;
  int expectationsFailed = 0;
  Counts counts;
};

// How often an expectation held and failed over the cycles of a run.
struct ExpectationTally {
  int held = 0;
  int failed = 0;
};

// The tallies of a run, by the expectation's place in the scenario's steps.
using ExpectationTallies = std::map<std::size_t, ExpectationTally>;

// The parts of an outcome that only the cycle knows (exit code, load and
// unload), as the outcome record's text, and read back into `outcome`; a
// text that is not such a record makes the outcome unusable.
std::string outcomeText(const CycleOutcome& outcome);
void applyOutcome(CycleOutcome& outcome, std::string_view text);

// The parts an outcome record states, read from its text: nothing unless it
// is an object whose exitCode is an ExitCode's integer and whose loaded and
// unloaded are booleans. Never throws.
struct StatedOutcome {
  int exitCode = 0;
  bool loaded = false;
  bool unloaded = false;
};
std::optional<StatedOutcome> parseOutcome(std::string_view text);

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_CYCLE_OUTCOME_H
