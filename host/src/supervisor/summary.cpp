/*
 * Renders a finished RunSummary twice, as one line of text and as a JSON object, without keeping
 * or changing any state. Both forms walk the same kCounts table through its member pointers, so an
 * entry added there appears in the line and in the JSON alike. They also share the wording for the
 * library's state and the signal's name. Only the JSON carries the first failure, the figures of
 * each action server and the expectation tallies.
 */
#include "supervisor/summary.h"

#include <string>
#include <vector>

#include "common/signals.h"
#include "common/text.h"
#include "qel/platform/module_framework.h"

namespace jeq::host {
namespace {

// `n` must not be negative: the cast would turn -1 into the largest size_t.
std::string count(int n, const char* what) { return plural(static_cast<std::size_t>(n), what); }

std::string counts(const Counts& c) {
  std::vector<std::string> parts;
  for (const CountInfo& info : kCounts) {
    parts.push_back(count(c.*info.member, info.one));
  }
  return joined(parts, ", ");
}

nlohmann::json countsJson(const Counts& c) {
  nlohmann::json json = nlohmann::json::object();
  for (const CountInfo& info : kCounts) {
    json[info.name] = c.*info.member;
  }
  return json;
}

// `loaded` is tested first, so `unloaded` matters only for a library that was loaded.
const char* library(const CycleOutcome& last) {
  return !last.loaded ? "not loaded" : last.unloaded ? "unloaded" : "left loaded";
}

// Starts from an explicit object so that a run with no servers gives {} and not null.
nlohmann::json serversJson(const std::map<std::string, Counts>& servers) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, c] : servers) {
    json[name] = {{"starts", c.starts}, {"stops", c.stops}, {"reports", c.reports}};
  }
  return json;
}

nlohmann::json firstFailureJson(const std::optional<FirstFailure>& failure) {
  if (!failure) {
    return nullptr;
  }
  // Both arguments are evaluated before the choice, hence value_or(0) below: value() would throw
  // on an empty state. That 0 never reaches the output, while a state that really is 0 is written
  // as 0.
  const auto orNull = [](bool given, auto value) {
    return given ? nlohmann::json(value) : nlohmann::json();
  };
  return {{"message", failure->message},
          {"cycle", orNull(failure->cycle != 0, failure->cycle)},
          {"step", orNull(!failure->step.empty(), failure->step)},
          {"state", orNull(failure->state.has_value(), failure->state.value_or(0))}};
}

}  // namespace

std::string summaryLine(const RunSummary& s) {
  std::string line = "summary: " + count(s.cycles, "cycle") + "; " + counts(s.total);
  // Zero cycles take this longer form too; only a run of exactly one has a total that needs no
  // separate last cycle.
  if (s.cycles != 1) {
    line += " in all; " + counts(s.last.counts) + " in the last cycle";
  }
  // Steps are those of the last cycle, but expectations cover the whole run: 3 held and 1 failed
  // read "3 of 4 expectations held".
  line += "; " + std::to_string(s.last.stepsConfirmed) + " of " +
          std::to_string(qel::platform::kLifecycleStepCount) + " steps confirmed" +
          (s.cycles != 1 ? " in the last cycle" : "") + "; " + std::to_string(s.expectationsHeld) +
          " of " + std::to_string(s.expectationsHeld + s.expectationsFailed) +
          " expectations held" + "; library " + library(s.last);
  if (s.interruptedBy != 0) {
    line += "; interrupted by " + signalName(s.interruptedBy);
  }
  return line + "; exit " + std::to_string(s.exitCode);
}

nlohmann::json summaryJson(const RunSummary& s, const Scenario& scenario,
                           const ExpectationTallies& tallies) {
  nlohmann::json expectations = nlohmann::json::array();
  for (const auto& [place, tally] : tallies) {
    // `place` indexes the scenario's steps, so the tallies must come from this same scenario; at()
    // throws on a place outside it.
    const ScenarioStep& step = scenario.steps.at(place);
    expectations.push_back({{"source", scenario.source},
                            {"line", step.line},
                            {"expectation", commandText(step)},
                            {"held", tally.held},
                            {"failed", tally.failed}});
  }
  // "interrupted" and "signal" both derive from interruptedBy, so 0 gives false and null together.
  return {{"exitCode", s.exitCode},
          {"cycles", s.cycles},
          {"interrupted", s.interruptedBy != 0},
          {"signal",
           s.interruptedBy != 0 ? nlohmann::json(signalName(s.interruptedBy)) : nlohmann::json()},
          {"total", countsJson(s.total)},
          {"lastCycle", countsJson(s.last.counts)},
          {"stepsConfirmed", s.last.stepsConfirmed},
          {"steps", qel::platform::kLifecycleStepCount},
          {"expectationsHeld", s.expectationsHeld},
          {"expectationsFailed", s.expectationsFailed},
          {"library", library(s.last)},
          {"firstFailure", firstFailureJson(s.firstFailure)},
          {"actionServers", serversJson(s.servers)},
          {"expectations", std::move(expectations)}};
}

}  // namespace jeq::host
