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
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) {
    outcome.exitCode = worst(outcome.exitCode, ExitCode::unusable);
    return;
  }
  outcome.exitCode = std::max(outcome.exitCode, parsed.value("exitCode", code(ExitCode::unusable)));
  outcome.loaded = parsed.value("loaded", false);
  outcome.unloaded = parsed.value("unloaded", false);
}

}  // namespace jeq::host
