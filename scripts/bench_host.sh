#!/usr/bin/env bash
# The host stage of the benchmarks: builds jeq-host, the module and the
# floor program in the benchmark preset (Release) and prints, from one run,
# cycles per second supervised and --in-process, microseconds per
# transition (no work; a start or stop with --report-delay 0; the same with
# --report-inline), each beside its floor (a fork+dlopen+dlsym+dlclose+exit
# loop, the same loop without fork, a run on one CPU), with one "verdict:"
# line per goal, and schedules per second of --explore from a fixed seed,
# supervised and --in-process, beside the plain cycle of the same mode
# (bench/host_bench.py). The CPUs follow the affinity mask:
# `taskset -c 2,3 scripts/bench_host.sh` measures on two CPUs, the one-CPU
# rows on the first of them. Arguments go to bench/host_bench.py (for
# example --rounds 11).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$jeq_root"

jeq_install_deps bench
jeq_build bench jeq-host jeq_ta_configure jeq_host_floor

python3 bench/host_bench.py --host build/bench/host/jeq-host \
  --floor build/bench/bench/jeq_host_floor \
  --module build/bench/dvcstatus/jeq/transition_actions/configure/libjeq_ta_configure.so "$@"
