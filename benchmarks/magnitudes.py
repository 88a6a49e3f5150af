"""How many results are wrong at each magnitude: inputs that are small integers times 2^k, with k
drawn from bands across the whole double range, against the result at 2^0 scaled by 2^k (exact, as
scaling by a power of two is), wherever that scaled result is a normal double.

    python benchmarks/magnitudes.py [--module-dir DIR]

--module-dir puts DIR first on the path, to measure another build of _zelnar_core.
"""

import argparse
import math
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BANDS = [(-1074, -1001), (-1000, -501), (-500, -401), (-400, 400), (401, 500), (501, 1000), (1001, 1019)]
FUNCTIONS = ["distance", "angle", "centroid", "point_plane_offset", "plane_fit"]


def scaled(v, k):
    return tuple(math.ldexp(x, k) for x in v)


def table(zc, reference, samples=3000, seed=1):
    def normal(x):
        return math.isfinite(x) and abs(x) >= reference.DBL_MIN

    rng = random.Random(seed)
    rows = []
    for low, high in BANDS:
        wrong = {name: [0, 0] for name in FUNCTIONS}

        def count(name, ok):
            wrong[name][0] += not ok
            wrong[name][1] += 1

        for _ in range(samples):
            a, b, c, n = [tuple(rng.randint(-9, 9) for _ in range(3)) for _ in range(4)]
            k = rng.randint(low, high)
            want = math.ldexp(reference.distance(a, b), k)
            if normal(want):
                count("distance", zc.distance(scaled(a, k), scaled(b, k)) == want)
            count("angle", zc.angle(scaled(a, k), (0, 0, 0), scaled(c, k)) == reference.angle(a, (0, 0, 0), c))
            points = [a, b, c, n]
            means = [math.ldexp(x, k) for x in reference.centroid(points)]
            if all(normal(x) or x == 0 for x in means):
                count("centroid", tuple(zc.centroid([scaled(p, k) for p in points])) == tuple(means))
            want = math.ldexp(reference.point_plane_offset(a, b, n), k)
            if normal(want):
                count("point_plane_offset", zc.point_plane_offset(scaled(a, k), scaled(b, k), scaled(n, k)) == want)
            normal_, rms = reference.plane_fit(points)
            if normal(math.ldexp(rms, k)) and all(normal(x) or x == 0 for x in means):
                got = zc.plane_fit([scaled(p, k) for p in points])
                count("plane_fit", got[0] == normal_ and got[1] == math.ldexp(rms, k))
        rows.append([f"2^{low} .. 2^{high}"] + [f"{100 * w / t:.0f}% of {t}" if t else "-" for w, t in wrong.values()])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", help="directory of the _zelnar_core build to measure")
    args = parser.parse_args()
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    sys.path.insert(0, str(ROOT / "tests"))
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import _zelnar_core as zc
    import common
    import reference

    print(common.markdown_table(["k", *FUNCTIONS], table(zc, reference)))


if __name__ == "__main__":
    main()
