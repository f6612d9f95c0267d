#!/usr/bin/env bash
# Builds the benchmark preset (Release) and runs the benchmark suite of the
# configure action, then prints the table of ratios with one "verdict:" line
# per goal and draws the round-trip latency distributions and the CPU per
# action. Repetitions of different benchmarks are interleaved at random, so
# that a slow drift of the machine does not favour whichever runs first; the
# comparisons of CPU and bursts also interleave the hand-offs round by round
# inside each repetition, and the latency rows carry their floors measured
# inside each repetition. The raw results stay in
# build/bench/bench-results.json, the picture beside it in
# build/bench/bench-results.png. Arguments go to the benchmark binary (for
# example --benchmark_filter=RoundTrip). The thread counts and CPUs follow
# the affinity mask, so `taskset -c 0,1 scripts/bench.sh` measures on two
# CPUs.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$jeq_root"

jeq_install_deps bench
jeq_build bench jeq_configure_bench

results=build/bench/bench-results.json
samples=build/bench/latency-samples
rm -rf "$samples"
mkdir -p "$samples"
JEQ_BENCH_SAMPLES="$samples" build/bench/bench/jeq_configure_bench \
  --benchmark_repetitions=12 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$results" \
  --benchmark_out_format=json \
  "$@"
echo
python3 bench/report.py "$results"
echo
# matplotlib comes from Debian's python3-matplotlib, which belongs to
# Debian's interpreter; a python3 earlier in PATH (pyenv, a venv) may not
# see it.
plot_python=/usr/bin/python3
if [ ! -x "$plot_python" ]; then
  plot_python=python3
fi
"$plot_python" bench/plot.py "$samples" "$results" "${results%.json}.png"
echo
# The host beside its floors, on the same CPUs: its own stage.
"$jeq_root/scripts/bench_host.sh"
