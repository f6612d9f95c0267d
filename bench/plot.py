#!/usr/bin/env python3
"""Draws the round-trip latency distributions and the CPU per action of one
benchmark run.

Reads the samples that jeq_configure_bench writes with JEQ_BENCH_SAMPLES set
(one latency in microseconds a line, one file per benchmark) and the run's
JSON results, and draws on one page: the distribution of each hand-off (ours,
ours spinning, Asio, the condvar queue, the condvar queue spinning) with the
worker awake, its floor (the cache-line round trip) marked; the same with the
worker asleep, its floor (the wake of a sleeping thread) marked; and the
worker's CPU time per action when requests come every 1 ms and every 100 µs.

Usage: plot.py SAMPLES_FOLDER RESULTS.json OUTPUT.png
"""

import json
import pathlib
import statistics
import sys

KINDS = (("ours", "ours (adaptive)", "tab:blue"), ("ours_spin", "ours, spinning", "tab:cyan"),
         ("asio", "Asio", "tab:orange"), ("condvar", "condvar queue", "tab:green"),
         ("condvar_spin", "condvar queue, spinning", "tab:olive"))
FLOORS = {"awake": "cache-line round trip", "asleep": "wake of a sleeping thread"}


def read(folder, label):
    path = folder / f"{label}.txt"
    if not path.exists():
        return []
    with open(path, encoding="utf-8") as handle:
        return sorted(float(line) for line in handle if line.strip())


def cumulative(axes, samples, **style):
    count = len(samples)
    axes.step(samples, [(i + 1) / count for i in range(count)], where="post", **style)


def draw(axes, folder, wake):
    for kind, name, colour in KINDS:
        samples = read(folder, f"{kind}_{wake}")
        if samples:
            cumulative(axes, samples, color=colour,
                       label=f"{name} (p50 {statistics.median(samples):.2f} µs, n={len(samples)})")
    floor = read(folder, f"floor_{wake}")
    if floor:
        p50 = statistics.median(floor)
        cumulative(axes, floor, color="black", linestyle=":",
                   label=f"floor: {FLOORS[wake]} (n={len(floor)})")
        axes.axvline(p50, color="black", linestyle="--", linewidth=1,
                     label=f"floor p50 {p50:.2f} µs")
    axes.set_xscale("log")
    axes.set_ylim(0, 1.001)
    axes.set_xlabel("round trip, performAction to completion seen (µs, log scale)")
    axes.set_ylabel("share of round trips at or below")
    axes.set_title(f"worker {wake}")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(loc="lower right", fontsize="small")


def cpu_per_action(results):
    """The median over the repetitions of each hand-off's worker CPU per
    action, for each period."""
    with open(results, encoding="utf-8") as handle:
        data = json.load(handle)
    out = {}
    for period in ("1ms", "100us"):
        reps = [b for b in data["benchmarks"]
                if b.get("run_type") == "iteration" and not b.get("error_occurred")
                and b["run_name"].startswith(f"BM_PacedCpu/every_{period}")]
        for kind, _, _ in KINDS:
            got = [float(b[f"{kind}.worker_cpu_us"]) for b in reps if f"{kind}.worker_cpu_us" in b]
            out[(period, kind)] = statistics.median(got) if got else 0.0
    return out


def draw_cpu(axes, results):
    cpu = cpu_per_action(results)
    width = 0.16
    for index, (kind, name, colour) in enumerate(KINDS):
        xs = [p + (index - 2) * width for p in range(2)]
        axes.bar(xs, [cpu[(period, kind)] for period in ("1ms", "100us")], width, color=colour,
                 label=name)
    axes.set_xticks(range(2), ["one request every 1 ms", "one request every 100 µs"])
    axes.set_ylabel("worker CPU per action (µs)")
    axes.set_title("worker CPU per action, sleeping caller")
    axes.grid(True, axis="y", alpha=0.3)
    axes.legend(loc="upper right", fontsize="small")


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: plot.py SAMPLES_FOLDER RESULTS.json OUTPUT.png (the folder of "
                 "JEQ_BENCH_SAMPLES, the file of --benchmark_out)")
    folder, results, output = pathlib.Path(argv[1]), pathlib.Path(argv[2]), pathlib.Path(argv[3])
    if not any(folder.glob("*.txt")):
        sys.exit(f"plot.py: no samples in {folder}; run jeq_configure_bench with "
                 "JEQ_BENCH_SAMPLES set to that folder")
    try:
        import matplotlib
    except ImportError:
        sys.exit("plot.py: matplotlib is missing; install it with scripts/install-deps.sh bench")
    matplotlib.use("Agg")
    from matplotlib import pyplot

    try:
        figure, (awake, asleep, cpu) = pyplot.subplots(3, 1, figsize=(10, 15))
        figure.suptitle("Configure round trips: latency per hand-off (cumulative, every trip of "
                        "every repetition)\nand the worker's CPU per action")
        draw(awake, folder, "awake")
        draw(asleep, folder, "asleep")
        draw_cpu(cpu, results)
    except (OSError, ValueError, KeyError) as error:
        sys.exit(f"plot.py: cannot draw from {folder} and {results} ({error}); run "
                 "scripts/bench.sh again")
    figure.tight_layout()
    figure.savefig(output, dpi=110)
    print(f"latency picture: {output}")


if __name__ == "__main__":
    main(sys.argv)
