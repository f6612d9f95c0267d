#!/usr/bin/env python3
"""Prints the table of ratios of one run of jeq_configure_bench.

Reads the JSON that Google Benchmark writes with --benchmark_out and
--benchmark_out_format=json. Every figure is the median over the run's
repetitions; a ratio is the ratio of two medians, and [lo-hi] after it is the
range of the numerator's repetitions over the denominator's median. A ratio
over a floor is taken per repetition, against the floor measured inside that
repetition.

Every verdict line starts with "verdict:". A goal is met (or missed) when the
median of the repetitions' ratios and the quartile beyond it both meet (or
both miss) it; when they disagree, the repetitions straddle the goal and the
line says that the goal cannot be judged steadily on this machine. On 4 CPUs
or more the bursts behind the harness's polling reporter are shown beside the
road with no hand-off and not judged (that reporter sets their pace); the
burst goals are judged behind the sleeping reporter.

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


def ratios(ours, base, field):
    """Each of ours' repetitions over the base's median."""
    a, b = values(ours, field), values(base, field)
    if not a or not b or not statistics.median(b):
        return []
    base_median = statistics.median(b)
    return [x / base_median for x in a]


def quartiles(got):
    if len(got) < 2:
        return (got[0], got[0]) if got else (float("nan"), float("nan"))
    q = statistics.quantiles(got, n=4, method="inclusive")
    return q[0], q[2]


def judge(got, goal, at_most=True):
    """The verdict on a goal from the ratios of one run's repetitions: met or
    missed when the median and the quartile on the far side of it agree,
    otherwise not steady: the repetitions straddle the goal."""
    if not got:
        return "n/a: nothing measured"
    mid = statistics.median(got)
    low, high = quartiles(got)
    far = high if at_most else low
    near = low if at_most else high
    meets = (lambda v: v <= goal) if at_most else (lambda v: v >= goal)
    spread = f"median {mid:.2f}, quartiles {low:.2f}-{high:.2f}"
    if meets(mid) and meets(far):
        return f"goal met ({spread})"
    if not meets(mid) and not meets(near):
        return f"goal MISSED ({spread})"
    return f"not steady on this machine: the repetitions straddle the goal ({spread})"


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
        fmt(median(off_f, "time_ns")), f"{r:.2f} {rng}")
    print(f"verdict: evaluateState, tracing off, <= 1.20x its floor: "
          f"{judge(ratios(off_m, off_f, 'time_ns'), 1.2)}")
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
    efficiencies = []
    for threads in sorted(by_threads):
        reps = by_threads[threads]
        r, rng = ratio(reps, one, "items_per_second") if one else (float("nan"), "")
        if threads > 1:
            efficiencies.append([x / threads for x in ratios(reps, one, "items_per_second")])
        row(threads, fmt(median(reps, "items_per_second")), f"{r:.2f} {rng}", threads,
            fmt(median(reps, "flips_per_s")))
    if len(by_threads) == 1:
        cpus = int(median(one, "usable_cpus")) if one else 0
        print(f"verdict: evaluateState efficiency: n/a: one thread count only ({cpus} CPUs in "
              "the affinity mask, two kept for the flipping thread and the active object)")
    elif efficiencies:
        worst = min(efficiencies, key=statistics.median)
        print(f"verdict: evaluateState efficiency (ratio / threads, lowest thread count) >= 0.90: "
              f"{judge(worst, 0.9, at_most=False)}")
    print()


KINDS = ("ours", "ours_spin", "condvar", "condvar_spin", "asio")
# A repetition whose floor moved by more than this between its two halves is
# flagged and left out of the ratios over the floor.
FLOOR_DRIFT = 1.25


def policies(runs, prefix):
    """The idle policy of each kind, from the benchmarks' labels."""
    out = {}
    for kind in KINDS:
        reps = find(runs, prefix.format(kind=kind))
        out[kind] = reps[0].get("label", "?") if reps else "?"
    return out


# The counter "reporter" of a row: how the fake action server reports.
REPORTERS = {
    0: "inline, inside start, on the caller's thread (fewer than 4 CPUs; the pinned-creator rows)",
    1: "from a polling reporter thread of its own (its cost is in the no-hand-off floor)",
    2: "from a reporter thread of its own that sleeps while nothing is queued",
}


def reporter_of(reps):
    got = values(reps, "reporter")
    return REPORTERS.get(int(got[0]), "?") if got else "?"


def layout(runs):
    probe = find(runs, "BM_RoundTripLatency/ours_asleep")
    if not probe:
        return
    cpus = int(median(probe, "usable_cpus"))
    print(f"== configure round trips on {cpus} CPUs of the affinity mask; reports "
          f"{reporter_of(probe)}")
    pol = policies(runs, "BM_RoundTripLatency/{kind}_awake")
    print("idle policies: " + ", ".join(f"{k}: {pol[k]}" for k in KINDS))
    print()


WIDE = (24, 14, 14, 14, 14, 14, 24)


def cpu_section(runs):
    rounds = {}
    for period in ("1ms", "100us"):
        reps = find(runs, f"BM_PacedCpu/every_{period}")
        rounds[period] = reps[0]["iterations"] if reps else 0
    print("== CPU per action, one request every period from a sleeping caller (microseconds "
          f"of CPU time; each repetition: the median of {rounds['1ms']} rounds every 1ms and "
          f"{rounds['100us']} every 100us, the hand-offs in turn)")
    row("", *KINDS, "ours/condvar", widths=WIDE)
    for period in ("1ms", "100us"):
        reps = find(runs, f"BM_PacedCpu/every_{period}")
        for who in ("worker", "caller"):
            field = f"{who}_cpu_us"
            got = values(reps, f"ours/condvar.{field}")
            row(f"{who}, every {period}", *(fmt(median(reps, f"{k}.{field}")) for k in KINDS),
                spread_of(got) if who == "worker" else "", widths=WIDE)
    pinned = find(runs, "BM_PacedCpu/pinned_creator_every_100us")
    if pinned:
        for who in ("worker", "caller"):
            field = f"{who}_cpu_us"
            cells = (fmt(median(pinned, f"{k}.{field}")) for k in KINDS)
            row(f"{who}, 100us, pinned creator", *cells,
                spread_of(values(pinned, f"ours/condvar.{field}")) if who == "worker" else "",
                widths=WIDE)
    for period in ("1ms", "100us"):
        got = values(find(runs, f"BM_PacedCpu/every_{period}"), "ours/condvar.worker_cpu_us")
        print(f"verdict: worker CPU per action every {period}, ours <= 1.20x condvar: "
              f"{judge(got, 1.2)}")
    if pinned:
        print("verdict: worker CPU per action every 100us, worker pinned alone beside its pinned "
              "creator, ours <= 1.20x condvar: "
              f"{judge(values(pinned, 'ours/condvar.worker_cpu_us'), 1.2)}")
    print()


# The burst rows: the benchmark, the verdicts' wording and the goal over the
# condvar queue. Pinned creator: the caller pinned to its CPU before it made
# the road, so the worker began on the caller's CPU and was then pinned to
# one of its own.
BURST_ROWS = (("BM_Burst/of_64/", "", 1.0),
              ("BM_Burst/sleeping_reporter_of_64/", ", sleeping reporter", 1.0),
              ("BM_Burst/pinned_creator_of_64/",
               ", worker pinned alone beside its pinned creator", 1.5))


def burst_section(runs):
    for name, who, goal in BURST_ROWS:
        reps = find(runs, name)
        if reps:
            burst_rows(reps, who, goal)


# The reporter whose burst row is shown beside its floor but not judged.
POLLING = 1
BURST_KINDS = KINDS + ("inline",)


def burst_rows(reps, who, goal):
    pinned = (" (worker pinned alone beside its pinned creator)" if who.startswith(", worker")
              else "")
    print(f"== bursts of 64 requests back to back{pinned}, 10 us of the caller's work between "
          f"bursts (each repetition: the median of {reps[0]['iterations']} rounds, the hand-offs "
          "in turn); reports " + reporter_of(reps))
    widths = WIDE[:-1] + (14, 24, 24)
    row("", *BURST_KINDS, "ours/condvar", "ours/asio", widths=widths)
    row("round trips per s", *(fmt(median(reps, f"{k}.per_s")) for k in BURST_KINDS),
        spread_of(values(reps, "ours/condvar.per_s")),
        spread_of(values(reps, "ours/asio.per_s")), widths=widths)
    for label, field in (("first action p50 (us)", "first_p50_us"),
                         ("first action p99 (us)", "first_p99_us"),
                         ("  of p50: to its report", "to_report_p50_us"),
                         ("hand-off p50 (us)", "handoff_p50_us"),
                         ("hand-off p99 (us)", "handoff_p99_us")):
        ratio_cell = (spread_of(values(reps, f"ours/condvar.{field}"))
                      if field in ("first_p50_us", "handoff_p50_us") else "")
        row(label, *(fmt(median(reps, f"{k}.{field}")) for k in BURST_KINDS), ratio_cell,
            widths=widths)
    print("(first action: from its performAction call to its completion; hand-off: from the "
          "moment its report began; \"to its report\" is the harness's reporter; inline: the "
          "road with no hand-off, the harness's floor)")
    if int(median(reps, "reporter")) == POLLING:
        print(f"verdict: bursts, polling reporter: not judged: the harness's polling reporter "
              f"hands on one request at a time and sets the pace (the road with no hand-off: "
              f"{fmt(median(reps, 'inline.per_s'))}/s; ours at "
              f"{spread_of(values(reps, 'ours/inline.per_s'))} of it), so the row measures the "
              f"harness; the burst goals are judged behind the sleeping reporter, as an engine's "
              f"reporting thread reports")
        print()
        return
    print(f"verdict: burst throughput{who}, ours >= {goal:.2f}x condvar: "
          + judge(values(reps, "ours/condvar.per_s"), goal, at_most=False))
    print(f"verdict: burst throughput{who}, ours >= 1.00x asio: "
          + judge(values(reps, "ours/asio.per_s"), 1.0, at_most=False))
    print(f"verdict: burst first action hand-off p50{who}, ours <= 0.50x condvar: "
          + judge(values(reps, "ours/condvar.handoff_p50_us"), 0.5))
    print()


def spread_of(got):
    if not got:
        return "n/a"
    return f"{statistics.median(got):.2f} [{min(got):.2f}-{max(got):.2f}]"


def over_floor(reps, field):
    """Each unflagged repetition's figure over its own floor, and how many
    repetitions were flagged because their floor moved."""
    kept, flagged = [], 0
    for rep in reps:
        drift = float(rep.get("floor_drift", 1))
        floor = float(rep.get(f"floor_{field}", 0))
        if not floor or not drift or max(drift, 1 / drift) > FLOOR_DRIFT:
            flagged += 1
            continue
        kept.append(float(rep[field]) / floor)
    return kept, flagged


def latency_section(runs):
    floors = {"awake": "cache-line round trip between the caller's and the worker's CPUs",
              "asleep": "futex wake of a thread asleep on the worker's CPU, and its reply"}
    widths = (22, 14, 14, 14, 14, 14)
    for wake in ("awake", "asleep"):
        print(f"== configure round trip, worker {wake} (microseconds); floor: {floors[wake]}, "
              "measured in each repetition")
        reps = {k: find(runs, f"BM_RoundTripLatency/{k}_{wake}/") for k in KINDS}
        row("", *KINDS, widths=widths)
        for field in ("p50_us", "p99_us"):
            row(f"latency {field[:3]}", *(fmt(median(reps[k], field)) for k in KINDS),
                widths=widths)
            row(f"floor {field[:3]}", *(fmt(median(reps[k], f"floor_{field}")) for k in KINDS),
                widths=widths)
        for field in ("p50_us", "p99_us"):
            cells = []
            for k in KINDS:
                kept, flagged = over_floor(reps[k], field)
                cells.append(spread_of(kept) + (f" {flagged}F" if flagged else ""))
            row(f"{field[:3]} / floor", *cells, widths=(22, 20, 20, 20, 20, 20))
        if wake == "asleep":
            row("worker CPU, 1 ms gaps %", *(fmt(median(reps[k], "idle_cpu_pct")) for k in KINDS),
                widths=widths)
            row("worker CPU, 50 ms idle %",
                *(fmt(median(reps[k], "long_idle_cpu_pct")) for k in KINDS), widths=widths)
        inline = find(runs, f"BM_RoundTripLatency/inline_{wake}/")
        print(f"no-hand-off round trip (the harness and the module, completion run inside "
              f"enqueue): p50 {fmt(median(inline, 'p50_us'))}, p99 {fmt(median(inline, 'p99_us'))}")
        print(f"(ratios over the floor: median [min-max] of the repetitions; nF: n repetitions "
              f"flagged, their floor moved by more than {FLOOR_DRIFT}x within them)")
        if wake == "asleep":
            paired = values(reps["ours"], "p50_over_paired_floor")
            row("p50 / paired floor", *(spread_of(values(reps[k], "p50_over_paired_floor"))
                                        for k in KINDS), widths=(22, 20, 20, 20, 20, 20))
            print("(paired: in each repetition, the median of each trip over the floor trip made "
                  "right after it)")
            print(f"verdict: asleep round trip, ours p50 <= 1.10x its wake floor (paired): "
                  f"{judge(paired, 1.1)}")
        print()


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
    for kind in KINDS:
        row(f"round trip, {kind} worker",
            fmt(allocs(find(runs, f"BM_RoundTripLatency/{kind}_awake/"))))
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
        print(f"verdict: allocations per round trip (small completion) <= 3: "
              f"{'goal met' if small <= 3 else 'goal MISSED'} ({small:.2f})")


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
    layout(runs)
    cpu_section(runs)
    burst_section(runs)
    latency_section(runs)
    allocation_section(runs)


if __name__ == "__main__":
    main(sys.argv)
