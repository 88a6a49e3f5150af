"""Runs every benchmark in one process on the same inputs and writes the results.

    python benchmarks/run_all.py [--quick]

Writes benchmarks/results/: functions.md, neighbor_pairs.md, hostile.md,
far_cells.md, exact_decisions.md, mixed_magnitudes.md and interrupts.md (tables with the
machine's description), the
.json twins of the first two, and
neighbor_pairs.png, a
log-log plot of neighbor_pairs time against the number of points beside
scipy's cKDTree and the conversion floor.
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_arrays  # noqa: E402
import bench_exact_decisions  # noqa: E402
import bench_far_cells  # noqa: E402
import bench_functions  # noqa: E402
import bench_hostile  # noqa: E402
import bench_interrupts  # noqa: E402
import bench_neighbor_pairs  # noqa: E402
import common  # noqa: E402
import mixed_magnitudes  # noqa: E402

RESULTS = common.ROOT / "benchmarks" / "results"


def plot(records, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.8), sharey=True)
    for ax, k in zip(axes, ("4", "10", "40")):
        rows = [r for r in records if r["cloud"] == f"uniform k={k}" and int(r["n"]) >= 1000]
        n = [int(r["n"]) for r in rows]
        for column, label, style in [("ours ms", "neighbor_pairs (this module)", "o-"),
                                     ("scipy tuples ms", "cKDTree + tuples", "s-"),
                                     ("scipy arrays ms", "cKDTree, arrays out", "s--"),
                                     ("floor ms", "floor: read + build the list", "^:")]:
            ax.loglog(n, [float(r[column]) for r in rows], style, label=label)
        ax.set_title(f"uniform cloud, ~{k} neighbours per point")
        ax.set_xlabel("points")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("time per call (ms)")
    axes[0].legend(fontsize=8)
    fig.suptitle("neighbor_pairs: Python list in, list of (i, j, d) tuples out")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="skip the 10^6-point clouds and the 10^7-point interrupt timings")
    args = parser.parse_args()
    print("machine:", common.machine_description(), flush=True)
    try:
        from threadpoolctl import threadpool_info

        for pool in threadpool_info():
            print(f"  {pool.get('internal_api')} {pool.get('version')} {pool.get('architecture')} "
                  f"threads={pool.get('num_threads')}")
    except ImportError:
        pass
    print("\n== single-point and list functions", flush=True)
    bench_functions.run(write=True, command="./scripts/bench.sh")
    print("\n== neighbor_pairs", flush=True)
    bench_neighbor_pairs.run(bench_neighbor_pairs.datasets(args.quick), write=True, command="./scripts/bench.sh")
    plot(json.loads((RESULTS / "neighbor_pairs.json").read_text()), RESULTS / "neighbor_pairs.png")
    print("\n== neighbour pairs as arrays, real structures", flush=True)
    bench_arrays.run(args.quick, write=True, command="./scripts/bench.sh")
    print("\n== inputs built to hurt", flush=True)
    bench_hostile.run(write=True, command="./scripts/bench.sh")
    print("\n== clouds whose cell indices saturate", flush=True)
    sizes = [10**4, 10**5] + ([] if args.quick else [10**6])
    bench_far_cells.run(sizes, write=True, command="./scripts/bench.sh")
    print("\n== exact distance decisions against plain tests", flush=True)
    bench_exact_decisions.run(100_000 if not args.quick else 20_000, write=True, command="./scripts/bench.sh")
    print("\n== point functions at mixed magnitudes, against the exact truth", flush=True)
    mixed_magnitudes.run(30_000 if not args.quick else 3_000, write=True, command="./scripts/bench.sh")
    if not args.quick:
        print("\n== Ctrl-C during calls on 10^7 points", flush=True)
        bench_interrupts.run(10**7, write=True, command="./scripts/bench.sh")
    print(f"\nwrote {RESULTS}")


if __name__ == "__main__":
    main()
