"""How many results of point_plane_offset and angle are wrong on random calls that mix magnitudes
(coordinates from 2^-1074 to 2^1023 side by side, huge coordinates that point and centre, or a ray's
ends, share beside tiny differences, differences that overflow), against the truth computed exactly
with fractions.

    python benchmarks/mixed_magnitudes.py [--calls N] [--module-dir DIR] [--write]

Counted wherever the truth is a finite, nonzero normal double:
- NaN: the result is NaN;
- 0.0: the result is 0.0 (the truth is not), and of those the ones that are off (below);
- off: the result lies further from the truth than the formula's own roundings explain, taken
  generously: more than 64 k units in the last place of the truth, where k (at least 1) is how much
  the formula magnifies its roundings at that call. point_plane_offset projects the point itself,
  so where its formula runs in range its roundings are units of |point| and |center| when the normal
  is not along an axis (k = max(|point|, |center|) / truth), and of |point - center| when it is;
  elsewhere it takes the in-plane part from point - center alone: k = |point - center| / truth when
  the normal is not along an axis, 1 when it is;
  angle takes the arc cosine of a rounded cosine, which magnifies its rounding by
  k = |cos t| / (t sin t) in relative terms (unbounded near 0 and 180 degrees);
- largest error: the largest distance from the truth, in units in the last place, among the
  calls with k at most 4;
- k above 2^20: calls the formula itself makes ill-conditioned (they count in the columns
  before as all others do).
The module's bits where the formulas run in range are the formulas' own, kept as specified.

--module-dir puts DIR first on the path, to measure another build of _zelnar_core.
"""

import argparse
import math
import random
import sys
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DBL_MIN = 2.2250738585072014e-308


def coordinate(rng):
    """A double from anywhere in the range, zero now and then."""
    if rng.random() < 0.1:
        return 0.0
    band = rng.random()
    # Now and then from the ends of the range, where sums and squares leave it.
    exponent = rng.randint(1012, 1023) if band < 0.15 else rng.randint(-1074, -1000) if band < 0.25 else \
        rng.randint(-1074, 1023)
    value = math.ldexp(rng.uniform(1.0, 2.0), exponent) if exponent > -1022 else math.ldexp(
        rng.randint(1, 2**52), -1074)
    return value if rng.random() < 0.5 else -value


def vector(rng):
    return tuple(coordinate(rng) for _ in range(3))


def huge_or_tiny_normal(rng):
    """A normal whose length leaves the range of the plain formulas, along an axis or not."""
    def extreme():
        value = math.ldexp(rng.uniform(1.0, 2.0), rng.randint(1000, 1023)) if rng.random() < 0.5 else \
            math.ldexp(rng.randint(1, 2**52), rng.randint(-1074, -1030))
        return value if rng.random() < 0.5 else -value
    axis = rng.randrange(3)
    if rng.random() < 0.5:
        return tuple(extreme() if k == axis else 0.0 for k in range(3))
    return tuple(extreme() if k == axis or rng.random() < 0.5 else coordinate(rng) for k in range(3))


def near(rng, v):
    """A vector sharing some of v's coordinates, others a small step from them, opposite to them (so
    that differences can overflow) or drawn anew."""
    out = []
    for x in v:
        r = rng.random()
        step = coordinate(rng)
        if r < 0.35:
            out.append(x)
        elif r < 0.6:
            out.append(x + step if math.isfinite(x + step) else x)
        elif r < 0.75:
            out.append(-x * rng.uniform(0.5, 1.0))
        else:
            out.append(step)
    return tuple(out)


def fraction_sqrt(t):
    """sqrt of a non-negative Fraction, correctly rounded to a double (to about 2^-100)."""
    if t == 0:
        return 0.0
    e = 0
    while t * Fraction(4) ** e < 2**200:
        e += 16
    while t * Fraction(4) ** e >= 2**216:
        e -= 16
    n = math.floor(t * Fraction(4) ** e)
    root = Fraction(math.isqrt(n), 2**e) if e >= 0 else Fraction(math.isqrt(n) * 2**-e)
    try:
        return float(root)
    except OverflowError:
        return math.inf


def runs_in_range(point, center, normal):
    """Whether point_plane_offset takes its formula as written: the normal's length and the largest
    component of point - center (both as rounded) in [2^-500, 2^500]."""
    def tame(x):
        return 2.0**-500 <= x <= 2.0**500
    length = math.sqrt((normal[0] * normal[0] + normal[1] * normal[1]) + normal[2] * normal[2])
    return tame(length) and tame(max(abs(p - c) for p, c in zip(point, center)))


def ulps_apart(result, truth):
    if not math.isfinite(result):
        return math.inf
    return abs(Fraction(result) - Fraction(truth)) / Fraction(math.ulp(truth))


def offset_truth(point, center, normal):
    d = [Fraction(p) - Fraction(c) for p, c in zip(point, center)]
    n = [Fraction(x) for x in normal]
    nn = sum(x * x for x in n)
    dd = sum(x * x for x in d)
    return fraction_sqrt(dd if nn == 0 else dd - sum(a * b for a, b in zip(d, n)) ** 2 / nn)


def angle_truth(a, b, c):
    u = [Fraction(x) - Fraction(y) for x, y in zip(a, b)]
    v = [Fraction(x) - Fraction(y) for x, y in zip(c, b)]
    norms2 = sum(x * x for x in u) * sum(x * x for x in v)
    if norms2 == 0:
        return None
    dot = sum(x * y for x, y in zip(u, v))
    cross2 = (u[1] * v[2] - u[2] * v[1]) ** 2 + (u[2] * v[0] - u[0] * v[2]) ** 2 + (u[0] * v[1] - u[1] * v[0]) ** 2
    cosine = fraction_sqrt(dot * dot / norms2) * (1 if dot >= 0 else -1)
    return math.degrees(math.atan2(fraction_sqrt(cross2 / norms2), cosine))


COLUMNS = ["calls", "NaN", "0.0", "0.0 and off", "off", "largest error, k <= 4 (ulps)", "k above 2^20"]


def tally(t, result, truth, k):
    """k: a Fraction, a float or infinity."""
    if not isinstance(k, Fraction):
        k = Fraction(k) if math.isfinite(k) else Fraction(2) ** 2000
    error = ulps_apart(result, truth)
    t["calls"] += 1
    t["NaN"] += math.isnan(result)
    off = not error <= 64 * max(k, 1)
    t["0.0"] += result == 0.0
    t["0.0 and off"] += result == 0.0 and off
    t["off"] += off
    if k <= 4:
        t["largest error, k <= 4 (ulps)"] = max(t["largest error, k <= 4 (ulps)"],
                                                  float(error) if error < 2**1000 else math.inf)
    t["k above 2^20"] += k > 2**20


def count(zc, calls, seed=1):
    rng = random.Random(seed)
    tallies = {name: dict.fromkeys(COLUMNS, 0) for name in ("point_plane_offset", "angle")}
    for _ in range(calls):
        point = vector(rng)
        center = near(rng, point)
        shape = rng.random()
        normal = vector(rng) if shape < 0.5 else huge_or_tiny_normal(rng) if shape < 0.8 else tuple(
            coordinate(rng) if k == rng.randrange(3) else 0.0 for k in range(3))
        truth = offset_truth(point, center, normal)
        if math.isfinite(truth) and truth >= DBL_MIN:
            along_axis = sum(x != 0.0 for x in normal) == 1
            difference = max(abs(Fraction(p) - Fraction(c)) for p, c in zip(point, center))
            if not runs_in_range(point, center, normal):
                scale = Fraction(truth) if along_axis else difference
            elif along_axis:
                scale = difference
            else:
                scale = max(abs(Fraction(x)) for x in point + center)
            tally(tallies["point_plane_offset"], zc.point_plane_offset(point, center, normal), truth,
                  scale / Fraction(truth))
        b = vector(rng)
        a, c = near(rng, b), near(rng, b)
        truth = angle_truth(a, b, c)
        if truth is not None and truth >= DBL_MIN:
            theta = math.radians(truth)
            spread = theta * math.sin(theta)
            tally(tallies["angle"], zc.angle(a, b, c), truth,
                  abs(math.cos(theta)) / spread if spread > 0 else math.inf)
    return tallies


def run(calls, write, command="python benchmarks/mixed_magnitudes.py --write"):
    import _zelnar_core as zc

    sys.path.insert(0, str(ROOT / "benchmarks"))
    import common

    tallies = count(zc, calls)
    rows = [[name] + [f"{t[c]:.3g}" if isinstance(t[c], float) else str(t[c]) for c in COLUMNS]
            for name, t in tallies.items()]
    table = common.markdown_table(["function", *COLUMNS], rows)
    print(f"{calls} random calls of each function ({zc.__file__})")
    print(table)
    if write:
        out = ROOT / "benchmarks" / "results" / "mixed_magnitudes.md"
        out.write_text("# Results at mixed magnitudes against the exact truth\n\nMachine: "
                       + common.machine_description() + "\n\nCommand: `" + command + "`\n\n"
                       + " ".join(__doc__.split("\n\n")[0].split()) + f" {calls} calls of each function; "
                       + " ".join(__doc__.split("\n\n")[2].split()) + "\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=30000)
    parser.add_argument("--module-dir", help="directory of the _zelnar_core build to measure")
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/mixed_magnitudes.md")
    args = parser.parse_args()
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    run(args.calls, args.write)


if __name__ == "__main__":
    main()
