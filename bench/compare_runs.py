# SPDX-License-Identifier: Apache-2.0
"""The parts of compare.py that look at whole runs: the spread of each row's
ratio over several runs, and the chart of a run's table (--plot).

A row is one (case, variant, peer) of compare.build_rows. Over two or more
runs its ratio quorl/peer has a smallest and a largest value; a row whose
largest is more than NOISY_SPREAD times its smallest did not reproduce and is
marked noisy: it is neither a win nor a loss.

The chart draws every row's ratio on a logarithmic axis (1 is parity; left of
it quorl is faster), one dot per run and the median of the runs as a bar,
with the row's target as a tick and noisy rows greyed. It needs matplotlib
(Debian python3-matplotlib, under /usr/bin/python3), imported only here.
"""

import statistics

NOISY_SPREAD = 1.25


def row_key(row):
    case, variant, peer = row[:3]
    return case, variant, peer


def spread(runs):
    """[(key, limit, [ratio per run]), ...] in the first run's order, for the
    rows that every run has."""
    by_run = [{row_key(row): row for row in rows} for rows in runs]
    result = []
    for row in runs[0]:
        key = row_key(row)
        if not all(key in run for run in by_run):
            continue
        ratios = [run[key][3] / run[key][4] for run in by_run]
        result.append((key, row[5], ratios))
    return result


def is_noisy(ratios):
    return len(ratios) > 1 and max(ratios) > NOISY_SPREAD * min(ratios)


def verdict(limit, ratios):
    """What the runs say about a row: noisy, or against its target met (in
    every run), MISSED (in none), "met in k of n"; nothing without a target."""
    if is_noisy(ratios):
        return "noisy"
    if limit is None:
        return ""
    met = sum(ratio <= limit for ratio in ratios)
    if met == len(ratios):
        return "met"
    return "MISSED" if met == 0 else "met in %d of %d" % (met, len(ratios))


def print_spread_table(runs, print_rows):
    rows = spread(runs)
    if not rows:
        return
    print("\nThe ratio quorl/peer over %d runs (noisy: the largest is more than %.2fx the smallest):\n"
          % (len(runs), NOISY_SPREAD))
    header = ("case", "variant", "peer") + tuple("run %d" % (i + 1) for i in range(len(runs))) + (
        "spread", "target", "verdict")
    lines = []
    counts = {"met": 0, "MISSED": 0, "noisy": 0}
    for (case, variant, peer), limit, ratios in rows:
        said = verdict(limit, ratios)
        if said in counts:
            counts[said] += 1
        lines.append((case, variant or "-", peer) + tuple("%.2f" % r for r in ratios) + (
            "%.2fx" % (max(ratios) / min(ratios)), "" if limit is None else "<= %.2f" % limit, said))
    print_rows(header, lines)
    print("\n%d rows noisy; of the other rows' targets %d met in every run, %d missed in every run."
          % (counts["noisy"], counts["met"], counts["MISSED"]))


def plot(runs, path, title):
    """Writes the chart of the runs' rows to `path` (the format by its suffix:
    .svg, .png, .pdf)."""
    import matplotlib

    matplotlib.use("Agg")
    # Text stays text in an SVG, and a rerun on the same data writes the same
    # bytes (no date, fixed ids), so the chart in docs/ diffs like source.
    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "quorl"
    import matplotlib.pyplot as plt

    rows = spread(runs)
    if not rows:
        raise ValueError("no rows to plot")
    height = 0.22 * len(rows) + 1.2
    figure, axes = plt.subplots(figsize=(8.5, height))
    positions = range(len(rows))
    labels = []
    for y, ((case, variant, peer), limit, ratios) in zip(positions, rows):
        labels.append("%s %s vs %s" % (case, variant, peer) if variant else "%s vs %s" % (case, peer))
        noisy = is_noisy(ratios)
        middle = statistics.median(ratios)
        faster = middle <= 1.0
        colour = "#b0b0b0" if noisy else ("#2b7bba" if faster else "#d9534f")
        axes.barh(y, middle - 1.0, left=1.0, height=0.6, color=colour, alpha=0.55 if noisy else 0.9)
        axes.plot(ratios, [y] * len(ratios), "o", color="black", markersize=2.5)
        if len(ratios) > 1:
            axes.plot([min(ratios), max(ratios)], [y, y], "-", color="black", linewidth=0.6)
        if limit is not None:
            axes.plot([limit], [y], "|", color="#333333", markersize=9, markeredgewidth=1.5)
    axes.set_xscale("log")
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.set_yticks(list(positions))
    axes.set_yticklabels(labels, fontsize=6.5)
    axes.invert_yaxis()
    axes.set_ylim(len(rows) - 0.5, -0.5)
    axes.set_xlabel("quorl / peer (log scale; < 1: quorl faster). Bar: median of the runs, dots: each run, "
                    "|: target; grey: noisy", fontsize=7)
    axes.tick_params(axis="x", labelsize=7)
    axes.grid(axis="x", which="both", linewidth=0.3, alpha=0.5)
    axes.set_title(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, metadata={"Date": None} if path.endswith(".svg") else None)
    plt.close(figure)
