#!/usr/bin/env bash
# Throughput of jeq-host: cycles per second of the built-in scenario with
# --report-delay 0, in workers (the default) and --in-process, the best of
# three runs of each. A measurement, not a test: it asserts nothing.
#
#   scripts/throughput.sh                     build the default preset and measure its host
#   JEQ_HOST_EXE=PATH scripts/throughput.sh   measure that host instead (no build)
#
# Arguments go to every host run (e.g. --cycles 2000, --module PATH).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"

host="$(jeq_host)"

cycles=1000
# Prints the cycles per second of one run.
rate() {
  local begin end
  begin=$(date +%s.%N)
  "$host" --cycles "$cycles" --report-delay 0 --quiet "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$cycles / ($end - $begin):.0f}')"
}

printf '%-14s %12s\n' mode "cycles/s"
for mode in workers in-process; do
  extra=()
  [ "$mode" = in-process ] && extra=(--in-process)
  best=0
  for _ in 1 2 3; do
    r=$(rate "${extra[@]}" "$@")
    [ "$r" -gt "$best" ] && best=$r
  done
  printf '%-14s %12s\n' "$mode" "$best"
done
