#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs quorl_bench and prints one table of quorl next to its peers.

Every case is measured as sibling benchmarks in one run, named
"BM_<case>/<implementation>[/<variant>]"; "quorl" is the subject and every
other implementation a peer. Repetitions are interleaved at random, so a slow
spell of the machine touches the siblings alike, and each benchmark is
summarised by the median of its repetitions. The table has one row per case,
variant and peer: both medians, the ratio quorl/peer and the target for the
ratio where there is one. The scale case is shown per thread (round time / N),
with extra rows comparing quorl's cost per thread at the largest N with the
smallest. A second table sets every implementation of the wake-up cases next
to the raw futex ping-pong of the same placement, the floor that every
hand-over between two threads pays.

Usage: bench/compare.py [path/to/quorl_bench] [--repetitions N] [--min-time S]
                        [--save RUN.json] [--report RUN.json ...] [--plot CHART.svg]
The default path is build/bench/bench/quorl_bench under the source tree.
--save keeps the run's raw report; --report (repeatable) reads saved reports
instead of running, the first for the tables, and with two or more prints
the spread of every row over them (compare_runs.py); --plot draws the chart
of the rows (every report's ratio, noisy rows greyed).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

# Where the bench preset builds it, from the top of the source tree.
DEFAULT_BINARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build", "bench", "bench",
                              "quorl_bench")

# Suffixes that Google Benchmark appends to a name; they do not tell siblings
# apart.
TIMING_SUFFIXES = ("real_time", "manual_time", "process_time")
OPTION_PREFIXES = ("min_time:", "min_warmup_time:", "iterations:", "repeats:")

# The order of the table, and the targets: case -> {peer: (limit, variants)};
# `variants` None means every variant of the case. A peer may instead map to
# {variant: limit}, for limits that differ by variant.
CASES = [
    ("mutex_lock_unlock", {"std": (1.05, None)}),
    ("unique_lock", {"std": (1.05, None)}),
    ("contended_counter", {"std": (1.10, None)}),
    ("cv_ping_pong", {"std": {"one_cpu": 1.15, "two_cpus": 1.05, "unpinned": 1.05},
                      "stop_token": (0.6, {"one_cpu"})}),
    ("notify_all", {"std": (0.5, {"no_waiters"})}),
    ("thread_start_join", {"std": (1.05, None)}),
    ("interruption_point", {"stop_token": (2.5, None)}),
    ("interrupt_latency", {"stop_token": {"one_cpu": 0.95, "two_cpus": 1.05, "unpinned": 1.0}}),
    ("future_handoff", {"std": (1.0, None)}),
    ("call_once", {"std": (1.0, None)}),
    ("packaged_task_run", {"std": (1.0, None)}),
    ("then_hop", {"std": (1.0, None)}),
    ("when_all", {"std": (1.0, None)}),
    ("tss_get", {"pthread": (3.0, {"1"})}),
    ("pool_round_trip", {"handwritten": (1.0, None), "std_async": (0.5, None)}),
    ("pool_tiny_tasks", {"handwritten": (1.0, None), "std_async": (0.5, None), "tbb": (1.0, None)}),
    ("pool_fan_out", {"tbb": (1.5, None)}),
    ("pool_fib", {"tbb": (2.0, None)}),
    ("pool_parallel_for", {"tbb": (1.25, None)}),
    ("scope_spawn_join", {"std": (1.10, None)}),
    ("future_poll", {"std": (2.0, None)}),
    ("shared_mutex_read_mostly", {"std": (1.0, None), "absl": (1.25, None)}),
    ("latch_cycle", {"std": (1.0, None)}),
    ("barrier_cycle", {"std": (1.25, None)}),
    ("semaphore_ping_pong", {"std": (1.25, None)}),
    ("queue_4p4c", {"std": (1.25, None), "tbb": (1.0, None)}),
    ("queue_4p4c_string", {"std": (1.25, None), "tbb": (1.0, None)}),
    ("shared_mutex_half_writes", {"std": (1.0, None), "absl": (1.25, None)}),
    ("timed_mutex_lock_unlock", {"std": (1.10, None)}),
    ("recursive_mutex_lock_unlock", {"std": (1.10, None)}),
    ("recursive_timed_mutex_lock_unlock", {"std": (1.10, None)}),
    ("timed_mutex_try_lock_for", {"std": (1.10, None)}),
    ("shared_lock_hold", {"std": (1.10, None)}),
    ("scoped_lock_pair", {"std": (1.10, None)}),
    ("ready_future", {"std": (1.0, None)}),
    ("when_any", {"std": (1.0, None)}),
    ("interruption_callback", {"std": (1.25, None)}),
    ("set_name", {"pthread": (1.10, None)}),
    ("io_interrupt_latency", {"condition_wait": (1.2, None), "self_pipe": (1.0, None), "shutdown": (1.0, None)}),
    ("read_ready", {"read": (1.05, None), "preadv2_nowait": (1.05, None)}),
    ("recv_ready", {"recv": (1.05, None)}),
    ("scale", {}),
]
SCALE_GROWTH_LIMIT = 2.0
# The futex floor: case and implementation of the raw hand-over, and the
# cases whose round trips are measured against it (per placement variant).
FLOOR = ("cv_ping_pong", "futex")
FLOOR_CASES = ("cv_ping_pong", "interrupt_latency")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Cases that report the median and 99th percentile of their trials as
# counters, and the targets of quorl's percentiles against each peer:
# case -> {peer: (median limit, p99 limit)}; (None, None): shown, no target.
PERCENTILE_CASES = {
    "io_interrupt_latency": {"condition_wait": (1.2, 1.5), "self_pipe": (1.0, 1.0), "shutdown": (1.0, 1.0),
                             "shutdown_throw": (None, None)},
}


def parse_name(run_name):
    """(case, implementation, variant) of a benchmark name."""
    parts = run_name.split("/")
    case = parts[0][3:] if parts[0].startswith("BM_") else parts[0]
    implementation = parts[1] if len(parts) > 1 else ""
    rest = [p for p in parts[2:] if p not in TIMING_SUFFIXES and not p.startswith(OPTION_PREFIXES)]
    return case, implementation, "/".join(rest)


def run_benchmarks(binary, repetitions, min_time, benchmark_filter):
    command = [
        binary,
        "--benchmark_format=json",
        "--benchmark_repetitions=%d" % repetitions,
        "--benchmark_min_time=%g" % min_time,
        "--benchmark_enable_random_interleaving=true",
    ]
    if benchmark_filter:
        command.append("--benchmark_filter=" + benchmark_filter)
    result = subprocess.run(command, stdout=subprocess.PIPE, check=True)
    return json.loads(result.stdout)


def counter_medians(report, counter):
    """{(case, implementation, variant): median of a user counter over the repetitions}."""
    samples = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration" or counter not in entry:
            continue
        samples.setdefault(parse_name(entry.get("run_name", entry["name"])), []).append(entry[counter])
    return {key: statistics.median(values) for key, values in samples.items()}


def print_thread_spread_table(spreads):
    """The fairness of the cases that report one: fewest operations of a thread over the most."""
    if not spreads:
        return
    print("\nSpread (fewest operations of one thread / most; 1 is even):\n")
    keys = sorted(spreads, key=lambda k: (k[0], variant_sort_key(k[2]), k[1] != "quorl", k[1]))
    lines = [(case, variant or "-", implementation, "%.2f" % spreads[(case, implementation, variant)])
             for case, implementation, variant in keys]
    print_rows(("case", "variant", "implementation", "spread"), lines)


def print_switch_table(counts, times):
    if not counts:
        return
    print("\nContext switches per round trip (getrusage around the loop):\n")
    keys = sorted(counts, key=lambda k: (k[0], variant_sort_key(k[2]), k[1] != "quorl", k[1]))
    lines = [(case, variant, implementation, format_time(times.get((case, implementation, variant), 0)),
              "%.2f" % counts[(case, implementation, variant)]) for case, implementation, variant in keys]
    print_rows(("case", "variant", "implementation", "median", "switches"), lines)


def medians(report):
    """{(case, implementation, variant): median real time in ns}."""
    samples = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration" or entry.get("error_occurred"):
            continue
        key = parse_name(entry.get("run_name", entry["name"]))
        samples.setdefault(key, []).append(entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")])
    return {key: statistics.median(values) for key, values in samples.items()}


def thread_count(variant):
    """N of a scale variant such as "shared_cv/1000"."""
    return int(variant.rsplit("/", 1)[-1])


def format_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def variant_sort_key(variant):
    """Numbers in a variant sort by value, so 10 < 100 < 1000."""
    return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in variant.replace(":", "/").split("/")]


def build_rows(times):
    rows = []  # (case, variant, peer, quorl ns, peer ns, limit or None)
    known = {case for case, _ in CASES}
    order = CASES + [(case, {}) for case in sorted({k[0] for k in times} - known)]
    for case, targets in order:
        variants = sorted({k[2] for k in times if k[0] == case}, key=variant_sort_key)
        for variant in variants:
            subject = times.get((case, "quorl", variant))
            if subject is None:
                continue
            # The futex floor has a table of its own.
            peers = sorted(k[1] for k in times
                           if k[0] == case and k[2] == variant and k[1] != "quorl" and (k[0], k[1]) != FLOOR)
            for peer in peers:
                quorl_ns, peer_ns = subject, times[(case, peer, variant)]
                if case == "scale":
                    quorl_ns, peer_ns = quorl_ns / thread_count(variant), peer_ns / thread_count(variant)
                spec = targets.get(peer, (None, None))
                if isinstance(spec, dict):
                    limit = spec.get(variant)
                else:
                    limit, only = spec
                    if only is not None and variant not in only:
                        limit = None
                rows.append((case, variant, peer, quorl_ns, peer_ns, limit))
    # quorl's cost per thread at the largest N against the smallest, per layout.
    layouts = {}
    for case, implementation, variant in times:
        if case == "scale" and implementation == "quorl":
            layout = variant.rsplit("/", 1)[0]
            layouts.setdefault(layout, []).append(thread_count(variant))
    for layout in sorted(layouts):
        small, large = min(layouts[layout]), max(layouts[layout])
        if small == large:
            continue
        per_thread = {n: times[("scale", "quorl", "%s/%d" % (layout, n))] / n for n in (small, large)}
        rows.append(("scale per thread", "%s N=%d vs N=%d" % (layout, large, small), "quorl N=%d" % small,
                     per_thread[large], per_thread[small], SCALE_GROWTH_LIMIT))
    return rows


def build_floor_rows(times):
    """(case, variant, implementation, ns, ratio to the floor of the variant)."""
    rows = []
    for case in FLOOR_CASES:
        keys = sorted((k for k in times if k[0] == case and (k[0], k[1]) != FLOOR),
                      key=lambda k: (variant_sort_key(k[2]), k[1] != "quorl", k[1]))
        for _, implementation, variant in keys:
            floor = times.get(FLOOR + (variant,))
            if floor is None:
                continue
            ns = times[(case, implementation, variant)]
            rows.append((case, variant, implementation, ns, ns / floor))
    return rows


def print_rows(header, lines):
    widths = [max(len(str(row[i])) for row in [header] + lines) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(line, widths)) + " |")


def percentiles(report):
    """{(case, implementation, variant): (median p50, median p99) in us} over repetitions."""
    samples = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration" or "p50_us" not in entry:
            continue
        key = parse_name(entry.get("run_name", entry["name"]))
        samples.setdefault(key, []).append((entry["p50_us"], entry["p99_us"]))
    return {key: (statistics.median(v[0] for v in values), statistics.median(v[1] for v in values))
            for key, values in samples.items()}


def print_percentile_table(values):
    lines = []
    for (case, implementation, variant), (p50, p99) in sorted(values.items()):
        if implementation != "quorl" or case not in PERCENTILE_CASES:
            continue
        for peer, (limit50, limit99) in sorted(PERCENTILE_CASES[case].items()):
            other = values.get((case, peer, variant))
            if other is None:
                continue
            r50, r99 = p50 / other[0], p99 / other[1]
            target = ""  # a peer shown for comparison only
            if limit50 is not None:
                verdict = "met" if r50 <= limit50 and r99 <= limit99 else "MISSED"
                target = "<= %.2f / %.2f %s" % (limit50, limit99, verdict)
            lines.append((case, variant, peer, "%.1f us" % p50, "%.1f us" % other[0], "%.2f" % r50,
                          "%.1f us" % p99, "%.1f us" % other[1], "%.2f" % r99, target))
    if not lines:
        return
    print("\nMedian and 99th percentile of the trials:\n")
    print_rows(("case", "variant", "peer", "quorl p50", "peer p50", "ratio", "quorl p99", "peer p99", "ratio",
                "target"), lines)


def print_floor_table(rows):
    if not rows:
        return
    print("\nAgainst the raw futex ping-pong of the same placement:\n")
    lines = [(case, variant, implementation, format_time(ns), "%.2f" % ratio)
             for case, variant, implementation, ns, ratio in rows]
    print_rows(("case", "variant", "implementation", "median", "x futex floor"), lines)


def print_table(rows):
    header = ("case", "variant", "peer", "quorl", "peer time", "quorl/peer", "target")
    lines = []
    met = total = 0
    for case, variant, peer, quorl_ns, peer_ns, limit in rows:
        ratio = quorl_ns / peer_ns
        if limit is None:
            target = ""
        else:
            total += 1
            ok = ratio <= limit
            met += ok
            target = "<= %.2f %s" % (limit, "met" if ok else "MISSED")
        lines.append((case, variant or "-", peer, format_time(quorl_ns), format_time(peer_ns), "%.2f" % ratio, target))
    print_rows(header, lines)
    print("\n%d of %d targets met." % (met, total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default=os.path.normpath(DEFAULT_BINARY),
                        help="the quorl_bench executable")
    parser.add_argument("--repetitions", type=int, default=10, help="repetitions per benchmark (median taken)")
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds per repetition, at least")
    parser.add_argument("--filter", default="", help="regular expression selecting benchmarks")
    parser.add_argument("--save", metavar="RUN.json", help="write the run's raw report (Google Benchmark JSON)")
    parser.add_argument("--report", metavar="RUN.json", action="append", default=[],
                        help="read a saved report instead of running; repeat for the spread over runs")
    parser.add_argument("--plot", metavar="CHART", help="write a chart of the rows (.svg, .png; needs matplotlib)")
    args = parser.parse_args()
    if args.report:
        reports = []
        for path in args.report:
            with open(path) as saved:
                reports.append(json.load(saved))
    else:
        try:
            reports = [run_benchmarks(args.binary, args.repetitions, args.min_time, args.filter)]
        except (OSError, subprocess.CalledProcessError) as error:
            print("compare.py: running %s failed: %s" % (args.binary, error), file=sys.stderr)
            return 1
    report = reports[0]
    if args.save:
        with open(args.save, "w") as saved:
            json.dump(report, saved)
    times = medians(report)
    print_table(build_rows(times))
    print_floor_table(build_floor_rows(times))
    print_percentile_table(percentiles(report))
    print_switch_table(counter_medians(report, "switches"), times)
    print_thread_spread_table(counter_medians(report, "spread"))
    if len(reports) > 1 or args.plot:
        import compare_runs

        runs = [build_rows(medians(r)) for r in reports]
        if len(reports) > 1:
            compare_runs.print_spread_table(runs, print_rows)
        if args.plot:
            compare_runs.plot(runs, args.plot, "quorl / peer, %d run%s" % (len(runs), "s" if len(runs) > 1 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
