#!/usr/bin/env python3
"""Prints the table of ratios of one run of jeq_configure_bench.

Reads the JSON that Google Benchmark writes with --benchmark_out and
--benchmark_out_format=json. Every figure is the median over the run's
repetitions; a ratio is the ratio of two medians, and [lo-hi] after it is the
range of the numerator's repetitions over the denominator's median.

Usage: report.py RESULTS.json
"""

import json
import statistics
import sys
from collections import defaultdict

TIME_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    runs = defaultdict(list)
    for bench in data["benchmarks"]:
        if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
            continue
        runs[bench["run_name"]].append(bench)
    return runs


def find(runs, prefix):
    """The repetitions of the one run whose name starts with prefix."""
    for name, reps in runs.items():
        if name.startswith(prefix):
            return reps
    return []


def values(reps, field):
    out = []
    for rep in reps:
        if field == "time_ns":
            out.append(rep["real_time"] * TIME_SCALE[rep["time_unit"]])
        elif field in rep:
            out.append(float(rep[field]))
    return out


def median(reps, field):
    got = values(reps, field)
    return statistics.median(got) if got else float("nan")


def spread(reps, field):
    got = values(reps, field)
    if not got:
        return ""
    return f"[{fmt(min(got))}-{fmt(max(got))}]"


def ratio(ours, base, field):
    """The ratio of the medians, and the range of ours' repetitions over the
    base's median (repetitions are interleaved at random, so pairing them by
    index would mean nothing)."""
    a, b = values(ours, field), values(base, field)
    if not a or not b:
        return float("nan"), ""
    base_median = statistics.median(b)
    if not base_median:
        return float("nan"), ""
    return (statistics.median(a) / base_median,
            f"[{min(a) / base_median:.2f}-{max(a) / base_median:.2f}]")


def fmt(value):
    if value != value:  # NaN
        return "n/a"
    if abs(value) >= 1e9:
        return f"{value / 1e9:.2f}G"
    if abs(value) >= 1e6:
        return f"{value / 1e6:.2f}M"
    if abs(value) >= 1e4:
        return f"{value / 1e3:.1f}k"
    if abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.3g}"


def verdict(met):
    return "goal met" if met else "goal MISSED"


def row(*cells, widths=(48, 14, 14, 16, 22)):
    text = ""
    for cell, width in zip(cells, widths):
        text += str(cell).ljust(width - 1) + " "
    print(text.rstrip())


def evaluate_section(runs):
    print("== evaluateState, one thread (ns per call)")
    row("", "module", "floor", "ratio", "")
    off_m, off_f = find(runs, "BM_EvaluateStateOff/module"), find(runs, "BM_EvaluateStateOff/floor")
    r, rng = ratio(off_m, off_f, "time_ns")
    row("tracing off (floor: load+compare+trace_enabled)", fmt(median(off_m, "time_ns")),
        fmt(median(off_f, "time_ns")), f"{r:.2f} {rng}", f"<= 1.20: {verdict(r <= 1.2)}")
    on_m, on_f = find(runs, "BM_EvaluateStateOn/module"), find(runs, "BM_EvaluateStateOn/floor")
    r, rng = ratio(on_m, on_f, "time_ns")
    row("tracing on (floor: snprintf + one sink call)", fmt(median(on_m, "time_ns")),
        fmt(median(on_f, "time_ns")), f"{r:.2f} {rng}")
    lib = find(runs, "BM_TraceLibraryOnly")
    r, rng = ratio(on_m, lib, "time_ns")
    row("tracing on vs trace library alone", fmt(median(on_m, "time_ns")),
        fmt(median(lib, "time_ns")), f"{r:.2f} {rng}", "(same dus_trc_* calls)")
    print()


def threads_section(runs):
    print("== evaluateState from N threads, flag flipped through reports meanwhile")
    row("threads", "calls/s", "ratio to 1", "ideal", "flips/s")
    by_threads = {}
    for name, reps in runs.items():
        if name.startswith("BM_EvaluateStateThreads"):
            by_threads[reps[0]["threads"]] = reps
    one = by_threads.get(1)
    worst = None
    for threads in sorted(by_threads):
        reps = by_threads[threads]
        r, rng = ratio(reps, one, "items_per_second") if one else (float("nan"), "")
        efficiency = r / threads
        worst = efficiency if worst is None else min(worst, efficiency)
        row(threads, fmt(median(reps, "items_per_second")), f"{r:.2f} {rng}", threads,
            fmt(median(reps, "flips_per_s")))
    if len(by_threads) == 1:
        cpus = int(median(one, "usable_cpus")) if one else 0
        print(f"lowest efficiency: n/a: one thread count only ({cpus} CPUs in the affinity mask, "
              "two kept for the flipping thread and the active object)")
    elif worst is not None:
        print(f"lowest efficiency (ratio / threads): {worst:.2f}: "
              f"{verdict(worst >= 0.9)} (linear: >= 0.90)")
    print()


def road_section(runs):
    kinds = ("ours", "asio", "condvar")
    probe = find(runs, "BM_RoundTripLatency/ours_asleep")
    if probe:
        cpus = int(median(probe, "usable_cpus"))
        where = ("from a reporter thread of its own" if median(probe, "reporter_thread") == 1
                 else "inline, inside start, on the caller's thread (fewer than 4 CPUs)")
        print(f"== configure round trips on {cpus} CPUs of the affinity mask; reports {where}")
        print()
    for wake in ("awake", "asleep"):
        print(f"== configure round trip, worker {wake} (microseconds)")
        row("", "ours", "asio", "condvar", "ours/asio  ours/condvar")
        reps = {k: find(runs, f"BM_RoundTripLatency/{k}_{wake}") for k in kinds}
        ahead = True
        for field, label in (("p50_us", "latency p50"), ("p99_us", "latency p99")):
            ra, rga = ratio(reps["ours"], reps["asio"], field)
            rc, rgc = ratio(reps["ours"], reps["condvar"], field)
            if field == "p50_us":
                ahead = ra < 1 and rc < 1  # NaN compares false
            row(label, *(fmt(median(reps[k], field)) for k in kinds),
                f"{ra:.2f} {rga}  {rc:.2f} {rgc}")
        if wake == "asleep":
            row("worker CPU in 2 ms gaps (%)", *(fmt(median(reps[k], "idle_cpu_pct")) for k in kinds))
            row("worker CPU in a 50 ms idle (%)",
                *(fmt(median(reps[k], "long_idle_cpu_pct")) for k in kinds))
        print(f"p50 ahead of both: {verdict(ahead)}")
        if wake == "asleep":
            floor_section(runs, reps)
        print()
    print("== configure round trips, 64 requests in a row (round trips per second)")
    row("", "ours", "asio", "condvar", "ours/asio  ours/condvar")
    reps = {k: find(runs, f"BM_RoundTripThroughput/{k}") for k in kinds}
    ra, rga = ratio(reps["ours"], reps["asio"], "items_per_second")
    rc, rgc = ratio(reps["ours"], reps["condvar"], "items_per_second")
    row("throughput", *(fmt(median(reps[k], "items_per_second")) for k in kinds),
        f"{ra:.2f} {rga}  {rc:.2f} {rgc}")
    print()


def floor_section(runs, reps):
    """The wake floor: waking a sleeping thread and its reply, nothing else."""
    floor = find(runs, "BM_WakeFloor")
    print("wake floor (a sleeping thread woken, its reply polled; nothing else)")
    row("", "floor", "ours/floor", "asio/floor", "condvar/floor")
    goal = float("nan")
    for field, label in (("p50_us", "latency p50"), ("p99_us", "latency p99")):
        cells = []
        for kind in ("ours", "asio", "condvar"):
            r, rng = ratio(reps[kind], floor, field)
            cells.append(f"{r:.2f} {rng}")
            if kind == "ours" and field == "p50_us":
                goal = r
        row(label, fmt(median(floor, field)), *cells)
    print(f"ours p50 within 1.10x of the floor: {verdict(goal <= 1.1)}")


def allocs(reps, per=1.0):
    got = values(reps, "allocs_per_iter")
    return statistics.median(got) / per if got else float("nan")


def allocation_section(runs):
    print("== heap allocations per operation (inside the timed loop only)")
    on_m = allocs(find(runs, "BM_EvaluateStateOn/module"))
    lib = allocs(find(runs, "BM_TraceLibraryOnly"))
    row("evaluateState, tracing off", fmt(allocs(find(runs, "BM_EvaluateStateOff/module"))),
        "", "", "goal 0")
    row("evaluateState, tracing on: total", fmt(on_m))
    row("  of which the trace library (dus_trc_log)", fmt(lib))
    row("  of which the module", fmt(on_m - lib), "", "", "goal 0")
    for kind in ("ours", "asio", "condvar"):
        row(f"round trip, {kind} worker", fmt(allocs(find(runs, f"BM_RoundTripLatency/{kind}_awake"))))
    print()
    print("== who allocates per round trip (platform's active object)")
    fields = ("notification", "callback", "done_copies", "logging_action", "count_block", "queue",
              "harness", "other", "total")
    widths = (12,) + (15,) * len(fields)
    row("completion", *fields, widths=widths)
    for size in ("small_done", "large_done"):
        reps = find(runs, f"BM_RoundTripAllocationSites/{size}")
        row(size, *(fmt(median(reps, f)) for f in fields), widths=widths)
    small = median(find(runs, "BM_RoundTripAllocationSites/small_done"), "total")
    if small == small:
        print(f"round trip (small completion) <= 3: {verdict(round(small) <= 3)}")


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: report.py RESULTS.json (the file of --benchmark_out)")
    try:
        runs = load(argv[1])
    except (OSError, ValueError, KeyError) as error:
        sys.exit(f"report.py: cannot read {argv[1]} ({error}); run the suite with "
                 "--benchmark_out=FILE --benchmark_out_format=json")
    evaluate_section(runs)
    threads_section(runs)
    road_section(runs)
    allocation_section(runs)


if __name__ == "__main__":
    main(sys.argv)
