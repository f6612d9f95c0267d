#!/usr/bin/env bash
# The explorer's rate: schedules per second of jeq-host --explore on the
# built-in scenario, in workers (the default) and --in-process, beside plain
# cycles per second with --report-delay 0, and the explorer's cost over a
# plain cycle (the ratio of the two rates), the best of three runs of each.
# A measurement, not a test: it asserts nothing.
#
#   scripts/explore_bench.sh                     build the default preset and measure its host
#   JEQ_HOST_EXE=PATH scripts/explore_bench.sh   measure that host instead (no build)
#
# Arguments go to every host run (e.g. --module PATH, or a scenario file);
# JEQ_EXPLORE_RUNS sets the cycles and schedules of each run (default 1000).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"

host="$(jeq_host)"
runs="${JEQ_EXPLORE_RUNS:-1000}"

# Prints the runs per second of one host run with the given options.
rate() {
  local begin end
  begin=$(date +%s.%N)
  "$host" --quiet "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$runs / ($end - $begin):.0f}')"
}

# Prints the best of three rates.
best() {
  local top=0 r
  for _ in 1 2 3; do
    r=$(rate "$@")
    [ "$r" -gt "$top" ] && top=$r
  done
  echo "$top"
}

printf '%-12s %12s %12s %14s\n' mode "cycles/s" "schedules/s" "cost (x plain)"
for mode in workers in-process; do
  extra=()
  [ "$mode" = in-process ] && extra=(--in-process)
  plain=$(best --cycles "$runs" --report-delay 0 "${extra[@]}" "$@")
  explored=$(best --explore "$runs" --seed 5a3c "${extra[@]}" "$@")
  cost=$(python3 -c "print(f'{$plain / max($explored, 1):.2f}')")
  printf '%-12s %12s %12s %14s\n' "$mode" "$plain" "$explored" "$cost"
done
