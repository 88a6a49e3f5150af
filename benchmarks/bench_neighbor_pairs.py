"""neighbor_pairs against scipy's cKDTree and against the conversion floor.

Each cloud is given both as a Python list of [x, y, z] lists and as a
float64 numpy array of shape (n, 3). Times are the best of several runs and
include freeing the result; the 50- and 200-point clouds are timed as many
calls in a row, as a caller searching many small sets would make them.
Peak memory is the growth of the peak RSS of a child process that runs the
method once.

    python benchmarks/bench_neighbor_pairs.py [--quick] [--write]
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _zelnar_core as zc  # noqa: E402


def make_dataset(kind, n, k, seed=12345):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        # k neighbours on average in the unit cube: n * (4/3) pi c^3 = k.
        return rng.uniform(0.0, 1.0, size=(n, 3)).tolist(), (3.0 * k / (4.0 * math.pi * n)) ** (1.0 / 3.0)
    if kind == "clustered":
        centres = rng.uniform(0.0, 1.0, size=(50, 3))
        which = rng.integers(0, len(centres), size=n)
        return (centres[which] + rng.normal(0.0, 0.01, size=(n, 3))).tolist(), 0.003
    if kind == "coincident":
        return [[1.5, -2.0, 0.25] for _ in range(n)], 1.0
    raise ValueError(kind)


# What each column of the table means.
COLUMNS = """Columns:
- ours ms: `neighbor_pairs(list, cutoff)`, a list of [x, y, z] lists in, the list of (i, j, distance) tuples out.
- read: converting that list of points alone; build: building the same result list from finished pairs alone
  (both with a benchmark-only helper module that uses the module's own conversions); search: ours - read -
  build, the search itself.
- floor ms: read + build in one call, with no search: what any method that takes these Python lists and
  returns these tuples must spend at least. ours/floor: how close ours comes to it.
- ours array ms: `neighbor_pairs(array, cutoff)` with the float64 (n, 3) ndarray; array read: converting
  that array alone, per point.
- scipy arrays ms: `cKDTree(array).query_pairs(cutoff, output_type="ndarray")` plus the distances, built
  from the same ndarray, numpy arrays out; scipy tuples ms: the same, turned into the list of tuples.
- scipy/ours: scipy tuples ms / ours array ms, both from the ndarray to a list of tuples.
- peak MiB: growth of a child process's peak RSS over one call from the list (scipy: from the ndarray, tuples
  out)."""


def scipy_arrays(coords, cutoff):
    a = np.asarray(coords, dtype=float)
    p = cKDTree(a).query_pairs(cutoff, output_type="ndarray")
    d = np.sqrt(((a[p[:, 0]] - a[p[:, 1]]) ** 2).sum(axis=1))
    return p, d


def scipy_tuples(coords, cutoff):
    p, d = scipy_arrays(coords, cutoff)
    return list(zip(p[:, 0].tolist(), p[:, 1].tolist(), d.tolist()))


PEAK_SCRIPT = """
import sys
sys.path[:0] = [{bench!r}, {helper!r}]
import bench_neighbor_pairs as b, common
import _zelnar_core as zc, _zelnar_floor as floor
kind, n, k, method = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
coords, cutoff = b.make_dataset(kind, n, k)
if method == "floor":
    import numpy as np
    r = zc.neighbor_pairs(coords, cutoff)
    i = np.array([p[0] for p in r], dtype=np.int32).tobytes(); j = np.array([p[1] for p in r], dtype=np.int32).tobytes()
    d = np.array([p[2] for p in r]).tobytes(); del r
common.reset_peak_rss()
before = common.peak_rss_kib()
if method == "ours":
    r = zc.neighbor_pairs(coords, cutoff)
elif method == "scipy tuples":
    import numpy as np
    a = np.array(coords)
    common.reset_peak_rss()
    before = common.peak_rss_kib()
    r = b.scipy_tuples(a, cutoff)
elif method == "floor":
    r = floor.read_and_build(coords, i, j, d)
print((common.peak_rss_kib() - before) / 1024)
"""


def run(datasets, write, command="python benchmarks/bench_neighbor_pairs.py --write"):
    from threadpoolctl import threadpool_limits

    # No method here calls BLAS; after numpy's first use its pool threads
    # would only spin beside the measured code on a machine with few cores.
    with threadpool_limits(limits=1):
        _run(datasets, write, command)


def _run(datasets, write, command):
    floor = common.load_floor_helper()
    peak_script = PEAK_SCRIPT.format(bench=str(Path(__file__).resolve().parent), helper=str(common.HELPER_BUILD))
    header = ["cloud", "n", "pairs/pt", "ours ms", "read", "search", "build", "floor ms", "ours/floor",
              "ours array ms", "array read ns/pt", "scipy arrays ms", "scipy tuples ms", "scipy/ours",
              "peak MiB ours", "peak MiB scipy"]
    rows, records = [], []
    for kind, n, k in datasets:
        coords, cutoff = make_dataset(kind, n, k)
        array = np.array(coords)
        repeats = 7 if n <= 10**5 else 2
        # Short calls are timed many in a row, as a caller of small searches makes them.
        batch = max(1, 20_000 // n)
        ours = zc.neighbor_pairs(coords, cutoff)
        if zc.neighbor_pairs(array, cutoff) != ours:
            raise SystemExit(f"{kind} n={n}: neighbor_pairs gives another result from the array")
        i = np.array([p[0] for p in ours], dtype=np.int32)
        j = np.array([p[1] for p in ours], dtype=np.int32)
        d = np.array([p[2] for p in ours])
        p_ref, d_ref = scipy_arrays(array, cutoff)
        same = len(p_ref) == len(ours) and set(map(tuple, p_ref.tolist())) == set(zip(i.tolist(), j.tolist()))
        if not same:
            raise SystemExit(f"{kind} n={n}: the pair sets of scipy and neighbor_pairs differ")
        npairs = len(ours)
        del ours, p_ref, d_ref
        ib, jb, db = i.tobytes(), j.tobytes(), d.tobytes()

        best = common.best_times({
            "ours": lambda: zc.neighbor_pairs(coords, cutoff),
            "ours array": lambda: zc.neighbor_pairs(array, cutoff),
            "floor": lambda: floor.read_and_build(coords, ib, jb, db),
            "read": lambda: floor.read_points(coords),
            "array read": lambda: floor.read_points(array),
            "build": lambda: floor.build_pairs(ib, jb, db),
            "scipy tuples": lambda: scipy_tuples(array, cutoff),
            "scipy arrays": lambda: scipy_arrays(array, cutoff),
        }, repeats, batch)
        t_ours, t_floor, t_read, t_build = best["ours"], best["floor"], best["read"], best["build"]
        t_sp_tuples, t_sp_arrays = best["scipy tuples"], best["scipy arrays"]
        peak_ours = common.peak_rss_mib(peak_script, kind, n, k, "ours")
        peak_scipy = common.peak_rss_mib(peak_script, kind, n, k, "scipy tuples")
        t_search = max(t_ours - t_read - t_build, 0.0)
        label = f"{kind}" + (f" k={k:g}" if kind == "uniform" else "")
        row = [label, n, f"{2 * npairs / n:.1f}", common.ms(t_ours), common.ms(t_read), common.ms(t_search),
               common.ms(t_build), common.ms(t_floor), f"{t_ours / t_floor:.2f}", common.ms(best["ours array"]),
               f"{best['array read'] / n * 1e9:.1f}", common.ms(t_sp_arrays), common.ms(t_sp_tuples),
               f"{t_sp_tuples / best['ours array']:.2f}", f"{peak_ours:.0f}", f"{peak_scipy:.0f}"]
        rows.append(row)
        records.append(dict(zip(header, row)))
        print(" | ".join(str(c) for c in row), flush=True)
    table = common.markdown_table(header, rows)
    print()
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results"
        (out / "neighbor_pairs.md").parent.mkdir(parents=True, exist_ok=True)
        (out / "neighbor_pairs.md").write_text(
            "# neighbor_pairs benchmark\n\nMachine: " + common.machine_description() + "\n\n"
            "Command: `" + command + "`\n\n" + common.METHOD + "\n\n" + COLUMNS + "\n\n" + table + "\n")
        common.dump_json(out / "neighbor_pairs.json", records)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="skip the 10^6-point clouds")
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/neighbor_pairs.{md,json}")
    args = parser.parse_args()
    run(datasets(args.quick), args.write)


def datasets(quick):
    """Small sets searched often, then growing uniform clouds, a clustered and a coincident one."""
    sizes = [10**3, 10**4, 10**5] + ([] if quick else [10**6])
    small = [("uniform", n, 4) for n in (50, 200)]
    return small + [("uniform", n, k) for n in sizes for k in (4, 10, 40)] + [
        ("clustered", 10**5, 0), ("coincident", 3000, 0)]


if __name__ == "__main__":
    main()
