#!/usr/bin/env python3
"""Measures jeq-host beside its floors, in one run, and prints verdict lines.

Every round runs each row of MEASURES once, in a fresh random order, so that
a slow drift of the machine favours no row; a ratio is taken per round,
between two rows measured in that round, and a verdict judges the rounds'
ratios as bench/report.py does (median and the far quartile must agree).

Rows: cycles of the built-in scenario with --report-delay 0, supervised (one
worker per cycle) and --in-process, beside the fork+dlopen+dlsym+dlclose+exit
loop of jeq_host_floor and the same loop without fork; microseconds per
transition of a long in-process scenario, with no work for the module (on
the CPUs of the affinity mask, and on its first CPU alone), and with a start
or stop in each transition (--report-delay 0, and --report-inline). A
transition's figure is the run's wall time less one in-process cycle of the
same round, over the transitions. The supervisor's CPU share is its own user
and system time (read while it is a zombie, so its workers are not counted)
over its run's wall time. Schedules per second of the explorer (--explore,
one schedule a cycle, from a fixed seed so that every round runs the same
schedules), supervised and --in-process, each beside the plain cycle of the
same mode: a schedule's cost over a cycle's, with no goal.

Usage: host_bench.py --host JEQ_HOST --floor JEQ_HOST_FLOOR --module LIBRARY
                     [--rounds N] [--cycles N] [--transitions N] [--seed SEED]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
from report import fmt, judge, row  # noqa: E402 (after the line above)


def cpus():
    return sorted(os.sched_getaffinity(0))


def timed(command, one_cpu=False):
    """Runs command, on the first CPU of the mask alone when one_cpu; answers
    (wall seconds, its standard output)."""
    pin = (lambda: os.sched_setaffinity(0, {cpus()[0]})) if one_cpu else None
    begin = time.perf_counter()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=pin) as process:
        out, err = process.communicate()
    wall = time.perf_counter() - begin
    if process.returncode != 0:
        sys.exit(f"host_bench.py: {' '.join(command)} ended with {process.returncode}: "
                 f"{err.decode(errors='replace').strip()}")
    return wall, out.decode()


def cpu_of(command):
    """Runs command; answers (wall seconds, its own user+system seconds, not
    its children's): read from /proc while it is a zombie."""
    begin = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - begin
    with open(f"/proc/{process.pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    _, err = process.communicate()
    if process.returncode != 0:
        sys.exit(f"host_bench.py: {' '.join(command)} ended with {process.returncode}: "
                 f"{err.decode(errors='replace').strip()}")
    return wall, own


def scenario(folder, name, states, transitions):
    path = os.path.join(folder, name + ".scn")
    with open(path, "w", encoding="ascii") as out:
        for i in range(transitions):
            out.write(f"state {states[i % len(states)]}\n")
    return path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--transitions", type=int, default=4000)
    parser.add_argument("--seed", default="5a3c",
                        help="the explorer's seed, in hexadecimal (default 5a3c)")
    args = parser.parse_args(argv[1:])
    host = [args.host, "--module", args.module, "--quiet", "--report-delay", "0"]
    n = args.transitions

    with tempfile.TemporaryDirectory() as folder:
        no_work = scenario(folder, "no-work", (4, 5), n)
        start_stop = scenario(folder, "start-stop", (3, 1), n)
        cycles = ["--cycles", str(args.cycles)]
        explore = ["--explore", str(args.cycles), "--seed", args.seed]
        # name: (command, how its figure is taken).
        measures = {
            "supervised": (host + cycles, "cycle"),
            "in-process": (host + cycles + ["--in-process"], "cycle"),
            "explore": (host + explore, "cycle"),
            "explore in-process": (host + explore + ["--in-process"], "cycle"),
            "fork floor": ([args.floor, "fork", args.module, str(args.cycles)], "printed"),
            "no-fork floor": ([args.floor, "nofork", args.module, str(args.cycles * 2)],
                              "printed"),
            "no work": (host + ["--in-process", no_work], "transition"),
            "no work, 1 CPU": (host + ["--in-process", no_work], "transition 1 CPU"),
            "start/stop": (host + ["--in-process", start_stop], "transition"),
            "start/stop inline": (host + ["--in-process", "--report-inline", start_stop],
                                  "transition"),
        }
        got = {name: [] for name in measures}
        share = []
        for _ in range(args.rounds):
            order = list(measures)
            random.shuffle(order)
            order.remove("in-process")
            order.insert(0, "in-process")
            for name in order:
                command, how = measures[name]
                if how == "cycle":
                    wall, own = cpu_of(command)
                    got[name].append(wall * 1e6 / args.cycles)
                    if name == "supervised":
                        share.append(own / wall)
                elif how == "printed":
                    got[name].append(float(timed(command)[1]))
                else:
                    wall = timed(command, one_cpu=how.endswith("1 CPU"))[0]
                    cycle = got["in-process"][-1] / 1e6
                    got[name].append((wall - cycle) * 1e6 / n)

    def per_round(ours, base):
        return [a / b for a, b in zip(got[ours], got[base])]

    def line(name, unit, base=None, note=""):
        mid = statistics.median(got[name])
        cells = [name, f"{fmt(mid)} {unit}", f"[{fmt(min(got[name]))}-{fmt(max(got[name]))}]"]
        if base:
            r = per_round(name, base)
            cells += [f"{statistics.median(r):.2f}x {base}", note]
        row(*cells, widths=(28, 18, 18, 26, 30))

    mask = ",".join(map(str, cpus()))
    print(f"== jeq-host beside its floors ({args.rounds} rounds, medians [range]; CPUs {mask}, "
          f"1 CPU: {cpus()[0]}; explorer's seed {args.seed})")
    for name, label in (("supervised", "supervised cycles/s"),
                        ("in-process", "in-process cycles/s"),
                        ("explore", "supervised schedules/s"),
                        ("explore in-process", "in-process schedules/s")):
        rate = [1e6 / us for us in got[name]]
        print(f"{label:27} {fmt(statistics.median(rate))}")
    line("supervised", "µs/cycle", "fork floor")
    line("in-process", "µs/cycle", "no-fork floor")
    line("explore", "µs/schedule", "supervised", "(a schedule a cycle; no goal)")
    line("explore in-process", "µs/schedule", "in-process", "(a schedule a cycle; no goal)")
    line("fork floor", "µs/cycle")
    line("no-fork floor", "µs/cycle")
    line("no work", "µs/transition", "no work, 1 CPU")
    line("no work, 1 CPU", "µs/transition")
    line("start/stop", "µs/transition", "start/stop inline", "(--report-delay 0)")
    line("start/stop inline", "µs/transition")
    print(f"{'supervisor CPU share':27} {statistics.median(share) * 100:.0f}% "
          f"[{min(share) * 100:.0f}-{max(share) * 100:.0f}%] of a supervised run's wall time")
    print(f"verdict: supervised cycle <= 2.00x the fork+dlopen floor: "
          f"{judge(per_round('supervised', 'fork floor'), 2.0)}")
    print(f"verdict: in-process cycle <= 3.00x the no-fork floor: "
          f"{judge(per_round('in-process', 'no-fork floor'), 3.0)}")
    if len(cpus()) < 2:
        print("verdict: no-work transition on 2 CPUs <= 2.00x on 1 CPU: n/a: one CPU in the "
              "affinity mask")
    else:
        print(f"verdict: no-work transition on {len(cpus())} CPUs <= 2.00x on 1 CPU: "
              f"{judge(per_round('no work', 'no work, 1 CPU'), 2.0)}")
    print(f"verdict: start/stop transition, --report-delay 0 <= 1.30x --report-inline: "
          f"{judge(per_round('start/stop', 'start/stop inline'), 1.3)}")


if __name__ == "__main__":
    main(sys.argv)
