"""zelnar.neighbor_arrays against neighbor_pairs, cKDTree's ndarray output and the search alone,
on real structures and on synthetic clouds.

    python benchmarks/bench_arrays.py [--quick] [--write]

Columns (best of several interleaved rounds, ms):
- list: `_zelnar_core.neighbor_pairs(array, cutoff)`, a list of (i, j, distance) tuples;
- arrays: `zelnar.neighbor_arrays(array, cutoff)`, numpy arrays i, j (int32) and distance;
- buffers: its native part alone, `zelnar._arrays.neighbor_arrays`, the three buffers before numpy
  views them;
- search alone: reading the array and the search with its pairs kept in native memory (a growing
  std::vector of (i, j, distance), in a benchmark-only helper): what handing the result over is
  measured against; search, pairs dropped: the same with each chunk of pairs counted and dropped;
- cKDTree: `cKDTree(array).query_pairs(cutoff, output_type="ndarray")` with the tree built in the
  call, and no distances;
- list to numpy: neighbor_pairs' list turned into three numpy arrays, what a numpy user paid before;
- arrays/cKDTree and arrays/search: the goals are at most 0.5 and 1.1.
Every input is a float64 (n, 3) array; the structures' coordinates are in Å.
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))

import common  # noqa: E402
import structures  # noqa: E402

import _zelnar_core as zc  # noqa: E402
import zelnar  # noqa: E402


def synthetic(kind, n, k, seed=12345):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.uniform(0.0, 1.0, size=(n, 3)), (3.0 * k / (4.0 * math.pi * n)) ** (1.0 / 3.0)
    centres = rng.uniform(0.0, 1.0, size=(50, 3))
    return centres[rng.integers(0, 50, size=n)] + rng.normal(0.0, 0.01, size=(n, 3)), 0.003


def datasets(quick):
    for name in structures.STRUCTURES:
        points = np.array(structures.load(name))
        for cutoff in (1.5, 3.5, 6.0):
            yield f"{name} ({len(points):,} atoms)", points, cutoff
    for n in (10**4, 10**5) + (() if quick else (10**6,)):
        for k in (4, 40):
            points, cutoff = synthetic("uniform", n, k)
            yield f"uniform {n:,}, k = {k}", points, cutoff
        points, cutoff = synthetic("clustered", n, 0)
        yield f"clustered {n:,} (50 blobs)", points, cutoff


def list_to_numpy(points, cutoff):
    pairs = zc.neighbor_pairs(points, cutoff)
    i, j, d = zip(*pairs) if pairs else ((), (), ())
    return np.array(i, dtype=np.int32), np.array(j, dtype=np.int32), np.array(d)


def run(quick, write, command="python benchmarks/bench_arrays.py --write"):
    from threadpoolctl import threadpool_limits

    # numpy's BLAS threads would otherwise spin beside the timed calls on this machine's cores.
    with threadpool_limits(limits=1):
        _run(quick, write, command)


def _run(quick, write, command):
    floor = common.load_floor_helper()
    rows = []
    for name, points, cutoff in datasets(quick):
        pairs = len(zelnar.neighbor_arrays(points, cutoff).i)
        repeats = 3 if pairs > 2_000_000 else 7
        calls = {
            "list": lambda: zc.neighbor_pairs(points, cutoff),
            "arrays": lambda: zelnar.neighbor_arrays(points, cutoff),
            "buffers": lambda: zelnar._arrays.neighbor_arrays(points, cutoff),
            "search": lambda: floor.native_pairs(points, cutoff),
            "dropped": lambda: floor.poll_times(points, cutoff),
            "ckdtree": lambda: cKDTree(points).query_pairs(cutoff, output_type="ndarray"),
        }
        # Each call runs a few times in a row where that is cheap: the first call after another
        # one finds the heap as that one left it, which moved small rows by 10-30 %.
        best = common.best_times(calls, repeats, batch=1 if pairs > 1_000_000 else 4)
        to_numpy = common.best_time(lambda: list_to_numpy(points, cutoff), 1 if pairs > 2_000_000 else 3)
        rows.append([name, f"{cutoff:.4g}", f"{pairs:,}", common.ms(best["list"]), common.ms(best["arrays"]),
                     common.ms(best["buffers"]),
                     common.ms(best["search"]), common.ms(best["dropped"]), common.ms(best["ckdtree"]),
                     common.ms(to_numpy),
                     f"{best['arrays'] / best['ckdtree']:.2f}", f"{best['arrays'] / best['search']:.2f}"])
        print(" | ".join(rows[-1]), flush=True)
    header = ["cloud", "cutoff", "pairs", "list ms", "arrays ms", "buffers ms", "search alone ms", "pairs dropped ms",
              "cKDTree ms", "list to numpy ms", "arrays/cKDTree", "arrays/search"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        doc = __doc__.split("\n\n", 2)
        out = ROOT / "benchmarks" / "results" / "arrays.md"
        out.write_text("# Neighbour pairs as arrays\n\nMachine: " + common.machine_description()
                       + "\n\nCommand: `" + command + "`\n\n" + doc[0] + "\n\n" + doc[2] + "\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="skip the 10^6-point clouds")
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/arrays.md")
    args = parser.parse_args()
    run(args.quick, args.write)


if __name__ == "__main__":
    main()
