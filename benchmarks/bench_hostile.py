"""What inputs built to hurt cost: memory and time of degenerate neighbour
searches, time of crafted ignore lists.

- NaN points: no distance test can pass for them, so they are set aside
  after binning: no candidates, no pair, and no memory beyond the binning.
- Coincident points: n^2 / 2 pairs; peak memory against the size of the
  result list itself (measured as the RSS growth of building the same list
  in Python, ints shared as the module shares them).
- ignore_indices made of multiples of one large number, a worst case for an
  identity hash, against a random list of the same size.

    python benchmarks/bench_hostile.py [--write]
"""

import argparse
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _zelnar_core as zc  # noqa: E402

LIST_OF_TUPLES = """
ints = list(range({n}))
r = [(ints[i], ints[j], 0.0 + j) for i in range({n}) for j in range(i + 1, {n})]
"""


def run(write, command="python benchmarks/bench_hostile.py --write"):
    rows = []
    for n in (10_000, 30_000):
        setup = f"import _zelnar_core as zc\npoints = [[float('nan'), 0.0, 0.0]] * {n}"
        peak = common.peak_of(setup, "r = zc.neighbor_pairs(points, 1.0)")
        t = common.best_time(lambda: zc.neighbor_pairs([[float("nan"), 0.0, 0.0]] * n, 1.0), 3)
        rows.append(["neighbor_pairs, NaN points", f"{n} points, set aside, no pair",
                     f"{peak:.1f}", "0 (empty)", f"{t * 1e3:.0f} ms"])
    n = 10_000
    setup = f"import _zelnar_core as zc\npoints = [[0.5, 0.5, 0.5]] * {n}"
    peak, seconds = common.peak_and_time_of(setup, "r = zc.neighbor_pairs(points, 1.0)")
    plain = common.peak_of("", LIST_OF_TUPLES.format(n=n))
    rows.append(["neighbor_pairs, coincident points", f"{n} points, {n * (n - 1) // 2} pairs", f"{peak:.0f}",
                 f"{plain:.0f}", f"{seconds:.1f} s (one run)"])

    step = 42_043
    points = [[2.0, 0.5, 0.0], [9.0, 9.0, 9.0]] * 5000
    crafted = [k * step for k in range(step)]
    rng = random.Random(7)
    scattered = [rng.randrange(2**31) for _ in range(step)]
    best = common.best_times({
        "crafted": lambda: zc.is_occluded([0, 0, 0], [5, 0, 0], points, crafted, 0.25),
        "random": lambda: zc.is_occluded([0, 0, 0], [5, 0, 0], points, scattered, 0.25),
    }, 7)
    rows.append(["is_occluded, ignore list", f"{step} multiples of {step}", "n/a", "n/a",
                 f"{best['crafted'] * 1e3:.2f} ms (random: {best['random'] * 1e3:.2f} ms)"])

    header = ["call", "input", "peak MiB", "peak MiB of the bare result list", "time"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "hostile.md"
        out.write_text("# Inputs built to hurt\n\nMachine: " + common.machine_description() + "\n\n"
                       "Command: `" + command + "`\n\n" + __doc__.split("\n\n")[0].replace("\n", " ") + " "
                       "Peak MiB is the growth of a child process's peak RSS over one call; times are the best "
                       "of several runs.\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/hostile.md")
    run(parser.parse_args().write)


if __name__ == "__main__":
    main()
