#!/usr/bin/env bash
# Counts instructions per evaluateState call and per configure round trip:
# builds the bench preset's callgrind driver, runs it under
# valgrind --tool=callgrind (a fixed number of calls per section, all on one
# thread) and prints each section's instructions per call. The figures repeat
# exactly from run to run on the same build. The callgrind files stay in
# build/bench/callgrind/.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$jeq_root"

jeq_install_deps
jeq_build bench jeq_callgrind_driver

out=build/bench/callgrind
rm -rf "$out"
mkdir -p "$out"
sections=$(valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
  --dump-instr=no --log-file="$out/valgrind.log" build/bench/bench/jeq_callgrind_driver) || {
  echo "callgrind.sh: the driver failed under valgrind; see $out/valgrind.log" >&2
  exit 1
}

printf '%-28s %12s %16s %14s\n' section calls instructions "per call"
while read -r _ name calls; do
  dump=$(grep -l "^desc: Trigger: Client Request: ${name}\$" "$out"/callgrind.out.* || true)
  if [ -z "$dump" ]; then
    echo "callgrind.sh: no callgrind dump for section ${name}; see $out/valgrind.log" >&2
    exit 1
  fi
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
  awk -v n="$name" -v c="$calls" -v t="$total" \
    'BEGIN { printf "%-28s %12d %16d %14.2f\n", n, c, t, t / c }'
done <<<"$sections"
