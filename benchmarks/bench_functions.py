"""Every function but neighbor_pairs against what a user would otherwise write.

Single-point functions are timed per call on the same Python tuples
(timeit, best of several repeats). List functions start from the same Python
list of [x, y, z] lists. The last rows give every function numpy arrays
instead (1-D rows as points, a float64 (n, 3) array as a point list) and
compare with the same calls on Python tuples. For plane_fit the share of the call spent in the
kernel is the call minus reading the points (benchmark-only helper module).
Peak memory is the growth of the peak RSS of a child process running the
method once.

    python benchmarks/bench_functions.py [--write]
"""

import argparse
import math
import sys
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _zelnar_core as zc  # noqa: E402

A, B, C = (1.25, -0.5, 3.0), (0.75, 2.0, -1.5), (-2.0, 0.25, 0.5)
NORMAL = (0.3, -0.4, 0.866)


def np_distance(a, b):
    return float(np.linalg.norm(np.subtract(a, b)))


def np_angle(a, b, c):
    u, v = np.subtract(a, b), np.subtract(c, b)
    cos = np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))
    return float(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))


def np_point_plane_offset(point, center, normal):
    n = np.asarray(normal) / np.linalg.norm(normal)
    r = np.subtract(point, center)
    return float(np.linalg.norm(r - np.dot(r, n) * n))


def np_centroid(points):
    return tuple(np.asarray(points, dtype=float).mean(axis=0).tolist())


def np_plane_fit(points):
    a = np.asarray(points, dtype=float)
    centred = a - a.mean(axis=0)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    return tuple(vt[2].tolist()), float(s[2] / math.sqrt(len(a)))


def np_is_occluded(start, end, points, ignore_indices=None, radius=1.0):
    p = np.asarray(points, dtype=float)
    s, e = np.asarray(start, dtype=float), np.asarray(end, dtype=float)
    d = e - s
    length2 = d @ d
    if length2 == 0.0 or len(p) == 0:
        return False
    t = ((p - s) @ d) / length2
    inside = (t > 0.0) & (t < 1.0)
    if ignore_indices is not None:
        ignored = np.fromiter(ignore_indices, dtype=np.int64)
        ignored = ignored[(ignored >= 0) & (ignored < len(p))]
        inside[ignored] = False
    foot = s + t[:, None] * d
    return bool(np.any(inside & (np.linalg.norm(p - foot, axis=1) <= radius)))


def per_call(stmt, env, number=20000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def cloud(n, seed=5):
    return np.random.default_rng(seed).uniform(-10.0, 10.0, size=(n, 3)).tolist()


COLUMNS = """Columns:
- ours: the module's call; alternative time: the same result computed the other way named (math.dist, numpy,
  numpy's SVD, or for the array rows the module's own call on Python tuples); alternative/ours: how many times
  longer the alternative takes.
- kernel share: the part of our call spent past reading the points (the call minus converting the list alone,
  measured with a benchmark-only helper module that uses the module's own conversion), i.e. in the kernel and
  the result.
- peak MiB: growth of a child process's peak RSS over one call."""

SETUP = "import bench_functions as bf, _zelnar_core as zc\npoints = bf.cloud({n})"


def array_rows(floor):
    """The same calls given numpy arrays (float64) against Python tuples."""
    rows = []
    array = np.array([A, B, C, NORMAL])
    env = {"zc": zc, "rows": list(array), "A": A, "B": B, "C": C, "N": NORMAL}
    for name, on_rows, on_tuples in [
        ("distance", "zc.distance(rows[0], rows[1])", "zc.distance(A, B)"),
        ("angle", "zc.angle(rows[0], rows[1], rows[2])", "zc.angle(A, B, C)"),
        ("point_plane_offset", "zc.point_plane_offset(rows[0], rows[1], rows[3])", "zc.point_plane_offset(A, B, N)"),
    ]:
        t_rows, t_tuples = per_call(on_rows, env), per_call(on_tuples, env)
        rows.append([name, "one call, 1-D array rows", f"{t_rows * 1e9:.0f} ns", "ours, tuples",
                     f"{t_tuples * 1e9:.0f} ns", f"{t_tuples / t_rows:.2f}", "", "", ""])
    n = 10**5
    points = np.random.default_rng(5).uniform(-10.0, 10.0, size=(n, 3))
    tuples = [tuple(p) for p in points.tolist()]
    start, end = (-10.0, -10.0, -10.0), (10.0, 10.0, 10.0)
    for name, call in [
        ("read points", lambda p: floor.read_points(p)),
        ("centroid", zc.centroid),
        ("plane_fit", zc.plane_fit),
        ("is_occluded", lambda p: zc.is_occluded(start, end, p, None, 1e-9)),
        ("neighbor_pairs", lambda p: zc.neighbor_pairs(p, 0.2)),
    ]:
        # Many calls in a row (timeit), as a loop over many arrays would make them.
        env = {"call": call, "points": points, "tuples": tuples}
        best = {"array": per_call("call(points)", env, number=20, repeat=9),
                "tuples": per_call("call(tuples)", env, number=20, repeat=9)}
        rows.append([name, f"{n} points, float64 (n, 3) array", f"{best['array'] * 1e3:.3f} ms "
                     f"({best['array'] / n * 1e9:.1f} ns/pt)", "ours, list of tuples", f"{best['tuples'] * 1e3:.3f} ms",
                     f"{best['tuples'] / best['array']:.2f}", "", "", ""])
    return rows


def run(write, command="python benchmarks/bench_functions.py --write"):
    floor = common.load_floor_helper()
    rows = []
    env = {"zc": zc, "math": math, "A": A, "B": B, "C": C, "N": NORMAL, "np_distance": np_distance,
           "np_angle": np_angle, "np_ppo": np_point_plane_offset}
    single = [
        ("distance", "zc.distance(A, B)", [("math.dist", "math.dist(A, B)"), ("numpy", "np_distance(A, B)")]),
        ("angle", "zc.angle(A, B, C)", [("numpy", "np_angle(A, B, C)")]),
        ("point_plane_offset", "zc.point_plane_offset(A, B, N)", [("numpy", "np_ppo(A, B, N)")]),
    ]
    for name, ours, others in single:
        t_ours = per_call(ours, env)
        for label, stmt in others:
            t_other = per_call(stmt, env)
            rows.append([name, "one call", f"{t_ours * 1e9:.0f} ns", label, f"{t_other * 1e9:.0f} ns",
                         f"{t_other / t_ours:.2f}", "", "", ""])

    for n in (10**3, 10**5):
        points = cloud(n)
        repeats = 7 if n <= 10**3 else 5
        t_read = common.best_time(lambda: floor.read_points(points), repeats)
        cases = [
            ("centroid", lambda: zc.centroid(points), "numpy mean", lambda: np_centroid(points),
             "zc.centroid(points)", "bf.np_centroid(points)"),
            ("plane_fit", lambda: zc.plane_fit(points), "numpy SVD", lambda: np_plane_fit(points),
             "zc.plane_fit(points)", "bf.np_plane_fit(points)"),
        ]
        for name, ours, label, other, ours_stmt, other_stmt in cases:
            t_ours = common.best_time(ours, repeats)
            t_other = common.best_time(other, repeats)
            share = f"{max(t_ours - t_read, 0.0) / t_ours:.0%}"
            rows.append([name, f"{n} points", f"{t_ours * 1e3:.3f} ms", label, f"{t_other * 1e3:.3f} ms",
                         f"{t_other / t_ours:.2f}", share,
                         f"{common.peak_of(SETUP.format(n=n), ours_stmt):.1f}",
                         f"{common.peak_of(SETUP.format(n=n), other_stmt):.1f}"])

    for n in (10**3, 10**4, 10**5):
        points = cloud(n)
        # A segment through the cloud that no sphere blocks: the whole list is scanned.
        start, end, radius = (-10.0, -10.0, -10.0), (10.0, 10.0, 10.0), 1e-9
        ignore = list(range(0, n, 100))
        assert zc.is_occluded(start, end, points, ignore, radius) is np_is_occluded(start, end, points, ignore, radius)
        t_ours = common.best_time(lambda: zc.is_occluded(start, end, points, ignore, radius), 7)
        t_other = common.best_time(lambda: np_is_occluded(start, end, points, ignore, radius), 7)
        setup = SETUP.format(n=n) + f"\nignore = list(range(0, {n}, 100))"
        rows.append(["is_occluded", f"{n} points, full scan", f"{t_ours * 1e3:.3f} ms", "numpy vectorised",
                     f"{t_other * 1e3:.3f} ms", f"{t_other / t_ours:.2f}", "",
                     f"{common.peak_of(setup, 'zc.is_occluded((-10,)*3, (10,)*3, points, ignore, 1e-9)'):.1f}",
                     f"{common.peak_of(setup, 'bf.np_is_occluded((-10,)*3, (10,)*3, points, ignore, 1e-9)'):.1f}"])

    rows += array_rows(floor)

    header = ["function", "input", "ours", "alternative", "alternative time", "alternative/ours",
              "kernel share", "peak MiB ours", "peak MiB alternative"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results"
        out.mkdir(parents=True, exist_ok=True)
        (out / "functions.md").write_text(
            "# Function benchmarks\n\nMachine: " + common.machine_description() + "\n\n"
            "Command: `" + command + "`\n\n" + common.METHOD + "\n\n" + COLUMNS + "\n\n" + table + "\n")
        common.dump_json(out / "functions.json", [dict(zip(header, r)) for r in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/functions.{md,json}")
    run(parser.parse_args().write)


if __name__ == "__main__":
    main()
