#!/usr/bin/env python3
"""Draws the round-trip latency distributions of one benchmark run.

Reads the samples that jeq_configure_bench writes with JEQ_BENCH_SAMPLES set
(one latency in microseconds a line, one file per benchmark) and draws, on one
page, the distribution of each hand-off (ours, Asio, the condvar queue) with
the worker awake and with the worker asleep, the wake floor marked in both.

Usage: plot.py SAMPLES_FOLDER OUTPUT.png
"""

import pathlib
import statistics
import sys

KINDS = (("ours", "ours", "tab:blue"), ("asio", "Asio", "tab:orange"),
         ("condvar", "condvar queue", "tab:green"))


def read(folder, label):
    path = folder / f"{label}.txt"
    if not path.exists():
        return []
    with open(path, encoding="utf-8") as handle:
        return sorted(float(line) for line in handle if line.strip())


def draw(axes, folder, wake, floor):
    for kind, name, colour in KINDS:
        samples = read(folder, f"{kind}_{wake}")
        if not samples:
            continue
        count = len(samples)
        fractions = [(i + 1) / count for i in range(count)]
        axes.step(samples, fractions, where="post", color=colour,
                  label=f"{name} (p50 {statistics.median(samples):.1f} µs, n={count})")
    if floor:
        p50 = statistics.median(floor)
        if wake == "asleep":
            count = len(floor)
            axes.step(floor, [(i + 1) / count for i in range(count)], where="post",
                      color="black", linestyle=":", label=f"wake floor (n={count})")
        axes.axvline(p50, color="black", linestyle="--", linewidth=1,
                     label=f"wake floor p50 {p50:.1f} µs")
    axes.set_xscale("log")
    axes.set_ylim(0, 1.001)
    axes.set_xlabel("round trip, performAction to completion seen (µs, log scale)")
    axes.set_ylabel("share of round trips at or below")
    axes.set_title(f"worker {wake}")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(loc="lower right", fontsize="small")


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: plot.py SAMPLES_FOLDER OUTPUT.png (the folder of JEQ_BENCH_SAMPLES)")
    folder, output = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    if not any(folder.glob("*.txt")):
        sys.exit(f"plot.py: no samples in {folder}; run jeq_configure_bench with "
                 "JEQ_BENCH_SAMPLES set to that folder")
    try:
        import matplotlib
    except ImportError:
        sys.exit("plot.py: matplotlib is missing; install it with scripts/install-deps.sh bench")
    matplotlib.use("Agg")
    from matplotlib import pyplot

    floor = read(folder, "floor_asleep")
    figure, (awake, asleep) = pyplot.subplots(2, 1, figsize=(10, 11))
    figure.suptitle("Configure round-trip latency: cumulative distribution per hand-off\n"
                    "(every trip of every repetition; p50 here is over all of them)")
    draw(awake, folder, "awake", floor)
    draw(asleep, folder, "asleep", floor)
    figure.tight_layout()
    figure.savefig(output, dpi=110)
    print(f"latency picture: {output}")


if __name__ == "__main__":
    main(sys.argv)
