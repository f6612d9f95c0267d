#!/usr/bin/env bash
# Soak run of jeq-host: runs 1,000 and 10,000 cycles of the built-in
# scenario, and one cycle of a 100,000-transition scenario, each with and
# without --timeline, and prints the peak resident set size of each run
# (getrusage of the child). Memory must stay flat: the 10,000-cycle figure
# within 10% of the 1,000-cycle one in both modes.
#
#   scripts/soak.sh                     build the default preset and soak its host
#   JEQ_HOST_EXE=PATH scripts/soak.sh   soak that host instead (no build)
#
# Arguments go to every host run (e.g. --module PATH for a host kept apart
# from its build tree).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"

host="$(jeq_host)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

scenario="$scratch/transitions.scn"
for ((i = 0; i < 12500; ++i)); do
  printf 'state 3\nstate 4\nstate 5\nstate 1\nstate 2\nstate 3\nstate 6\nstate 7\n'
done >"$scenario"

# Prints "<peak RSS in kB> <exit status>" of one host run.
peak() {
  python3 - "$host" "$@" <<'EOF'
import resource, subprocess, sys
status = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, status)
EOF
}

common=(--report-inline --report-delay 0 "$@")
printf '%-28s %14s %14s\n' run "peak RSS" "with --timeline"
for run in "1000 cycles" "10000 cycles" "100000 transitions"; do
  case "$run" in
    *cycles) args=(--cycles "${run%% *}") ;;
    *) args=(--scenario "$scenario") ;;
  esac
  read -r plain plain_status < <(peak "${args[@]}" "${common[@]}")
  read -r timed timed_status < <(peak "${args[@]}" "${common[@]}" --timeline "$scratch/t.json")
  printf '%-28s %11s kB %11s kB' "$run" "$plain" "$timed"
  if [ "$plain_status" != 0 ] || [ "$timed_status" != 0 ]; then
    printf '   (exit %s / %s)' "$plain_status" "$timed_status"
  fi
  printf '\n'
done
