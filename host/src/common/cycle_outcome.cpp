/*
 * Writes the exit code, load and unload of an outcome as JSON and reads them back. applyOutcome
 * leaves the judging to parseOutcome and, when that refuses the text, touches nothing but the exit
 * code.
 */
#include "common/cycle_outcome.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/exit_code.h"

namespace jeq::host {

std::string outcomeText(const CycleOutcome& outcome) {
  return nlohmann::json{
      {"exitCode", outcome.exitCode}, {"loaded", outcome.loaded}, {"unloaded", outcome.unloaded}}
      .dump();
}

void applyOutcome(CycleOutcome& outcome, std::string_view text) {
  const std::optional<StatedOutcome> stated = parseOutcome(text);
  if (!stated) {
    outcome.exitCode = worst(outcome.exitCode, ExitCode::unusable);
    return;
  }
  // An exit code already raised stays: 1 held and 0 stated gives 1.
  outcome.exitCode = std::max(outcome.exitCode, stated->exitCode);
  outcome.loaded = stated->loaded;
  outcome.unloaded = stated->unloaded;
}

std::optional<StatedOutcome> parseOutcome(std::string_view text) {
  // With false, a syntax error gives a discarded value, which is no object.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || parsed.size() != 3) {
    return std::nullopt;
  }
  const auto exitCode = parsed.find("exitCode");
  const auto loaded = parsed.find("loaded");
  const auto unloaded = parsed.find("unloaded");
  if (exitCode == parsed.end() || !exitCode->is_number_integer() || loaded == parsed.end() ||
      !loaded->is_boolean() || unloaded == parsed.end() || !unloaded->is_boolean()) {
    return std::nullopt;
  }
  // Read wide, so the range check refuses 4294967296 before narrowing could make it 0.
  const auto number = exitCode->get<long long>();
  if (number < code(ExitCode::ok) || number > code(ExitCode::unusable)) {
    return std::nullopt;
  }
  return StatedOutcome{static_cast<int>(number), loaded->get<bool>(), unloaded->get<bool>()};
}

}  // namespace jeq::host
