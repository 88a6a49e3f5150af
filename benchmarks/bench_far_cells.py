"""Clouds whose cell indices leave the 32-bit range, against their tame twins.

Each hostile cloud is timed beside a twin of the same size and the same
pairs that bins normally, and beside scipy's cKDTree on the hostile cloud
(on the twin where cKDTree refuses the input):

- duplicate hunt: points uniform in [0, 10]^3, one in a hundred repeated
  exactly, cutoff 1e-9 (cell indices up to 10^10); twin: cutoff 1e-4.
- NaN placeholders: half the points NaN, the rest uniform with about four
  neighbours each, cutoff 0.3; twin: the NaN points moved far away instead.
- far from the origin: a cloud of about four neighbours per point around
  (1e9, 1e9, 1e9), cutoff 0.02; twin: the same cloud at the origin.

    python benchmarks/bench_far_cells.py [--sizes 10000 100000 1000000] [--write]
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _zelnar_core as zc  # noqa: E402


def _uniform(rng, n, neighbours, cutoff):
    # Edge of the box that gives each point about `neighbours` others within the cutoff.
    edge = (n * 4.0 / 3.0 * math.pi * cutoff**3 / neighbours) ** (1.0 / 3.0)
    return rng.uniform(0.0, edge, size=(n, 3))


def clouds(n):
    """(name, hostile points, hostile cutoff, twin points, twin cutoff)."""
    rng = np.random.default_rng(n)
    hunt = rng.uniform(0.0, 10.0, size=(n, 3))
    hunt[1::100] = hunt[0::100][: len(hunt[1::100])]
    yield "duplicate hunt", hunt, 1e-9, hunt, 1e-4

    real = _uniform(rng, n // 2, 4, 0.3)
    with_nan = np.full((n, 3), np.nan)
    with_nan[0::2] = real
    far = np.full((n, 3), 1e6) + rng.uniform(0.0, 1e5, size=(n, 3))
    far[0::2] = real
    yield "half NaN", with_nan, 0.3, far, 0.3

    cloud = _uniform(rng, n, 4, 0.02)
    yield "around 1e9", cloud + 1e9, 0.02, cloud, 0.02


def run(sizes, write, command="python benchmarks/bench_far_cells.py --write"):
    from scipy.spatial import cKDTree
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        return _run(sizes, write, command, cKDTree)


def _run(sizes, write, command, cKDTree):
    rows = []
    for n in sizes:
        for name, hostile, cutoff, twin, twin_cutoff in clouds(n):
            repeats = 5 if n <= 100_000 else 2
            hostile_list, twin_list = hostile.tolist(), twin.tolist()
            kd_points = twin if np.isnan(hostile).any() else hostile
            best = common.best_times({
                "hostile": lambda: zc.neighbor_pairs(hostile_list, cutoff),
                "twin": lambda: zc.neighbor_pairs(twin_list, twin_cutoff),
                "kd": lambda: cKDTree(kd_points).query_pairs(cutoff, output_type="ndarray"),
            }, repeats)
            pairs = len(zc.neighbor_pairs(hostile_list, cutoff))
            rows.append([name, n, pairs, common.ms(best["hostile"]), common.ms(best["twin"]),
                         f"{best['hostile'] / best['twin']:.2f}", common.ms(best["kd"])])
            print(" | ".join(map(str, rows[-1])), flush=True)
    header = ["cloud", "points", "pairs", "hostile ms", "tame twin ms", "hostile/twin", "cKDTree ms (pairs array)"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "far_cells.md"
        out.write_text("# Clouds whose cell indices leave the 32-bit range\n\nMachine: "
                       + common.machine_description() + "\n\nCommand: `" + command + "`\n\n"
                       + " ".join(__doc__.split("\n\n")[1].split()) + " Points are given as lists; times are "
                       "the best of several runs, with the BLAS thread pools held to one thread.\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/far_cells.md")
    args = parser.parse_args()
    run(args.sizes, args.write)


if __name__ == "__main__":
    main()
