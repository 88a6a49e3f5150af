"""What one distance decision costs where the squared cutoff leaves the normal range of doubles.

There the search rounds each pair's squared length scaled by a power of two and decides exactly the
pairs within 2^-44 of the cutoff's square: in one 64-bit word a difference (units 2^-60 of the
cutoff), in a wider fixed point where differences have finer bits, or, for ties whose parts below the
units cancel, in the general sum. Each family below is a set of pairs, all of them near the cutoff unless said otherwise;
the same search test is timed over them in C++ (the benchmark helper module _zelnar_exact_timing),
beside the plain test dx^2 + dy^2 + dz^2 <= c^2 on 10^4 twin pairs of ordinary size, which stay in
the cache as a search's candidates do (over 10^5 pairs, 4.8 MB, the plain test is bound by the
memory's bandwidth: 1.2 to 1.7 ns a pair, as the machine's cache is shared; the exact test's times
barely change):

- line: (k * 2^1000, jitter * 2^-1000, 0) and its next point, cutoff 2^1000: the differences along the
  line tie with the cutoff, the jitter decides;
- plane: the same with two axes of 2^1000 and the jitter on the third, each point with its two next
  points;
- line, jitter 2^-80 of the cutoff: the jitter is 2^920, with bits far below the fixed point's unit;
- across the range: (i * 5e-324, 0, 0) and (1e300, 0, 0), cutoff 1e300; and the same with a
  subnormal 5e-324 across (a rounding error and a tiny difference of opposite signs);
- random near 2^600: random directions, lengths within a few roundings of a cutoff of about 2^600,
  points anywhere within 4 cutoffs; and the same near a subnormal cutoff of about 2^-1060;
- the same near 2^600 with the first point's x within 2^-30 of the cutoff of the origin: rounding
  errors with bits between 2^-126 and 2^-60 of the cutoff, below the word's units;
- the same with a difference along y of 2^-20 of the cutoff near the origin, itself not a whole
  number of the word's units;
- below the word's range: the same near a cutoff of about 2^-970 (below 2^-960, where the word's
  units would leave the normal range, so the points are scaled up first), and near 2^-1000 with the
  first point's x subnormal;
- either side of the truncation bound: 3-4-5 ties at 2^600 pushed off by a rounding error with bits
  below the word's unit, which it truncates (up to 2^64 units squared of d^2 left out): an error of
  about 2^-56 of the cutoff moves d^2 by more than that, one of about 2^-59 by less, and the pair goes
  on to the fixed point;
- built to defeat the fixed point: 3-4-5 ties at 2^600 whose rounding errors, 4t and -3t or close,
  cancel.

    python benchmarks/bench_exact_decisions.py [--pairs 100000] [--write]
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402


def _near(rng, n, scale, small_y=None):
    """Pairs a, b within a few roundings of a cutoff of about `scale`; with small_y, the y of b - a
    is about small_y cutoffs and a's y lies 2^-10 of that from the origin."""
    cutoff = scale * rng.uniform(1.0, 2.0)
    a = rng.uniform(-4.0, 4.0, (n, 3)) * cutoff
    direction = rng.normal(size=(n, 3))
    if small_y is not None:
        a[:, 1] *= small_y * 2.0**-10
        direction[:, 1] *= small_y
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    stretch = 1.0 + rng.integers(-3, 4, n)[:, None] * 2.0**-52
    return a, a + direction * cutoff * stretch, cutoff


def families(n):
    rng = np.random.default_rng(44)
    k = np.arange(n, dtype=float)
    jitter = rng.uniform(-1.0, 1.0, n + 1)
    line = np.column_stack([np.arange(n + 1, dtype=float) * 2.0**1000, jitter * 2.0**-1000, np.zeros(n + 1)])
    yield "line, 2^1000 apart, jitter 2^-1000", line[:-1], line[1:], 2.0**1000
    side = math.isqrt(n // 2) + 1
    i, j = (g.ravel() for g in np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float),
                                            indexing="ij"))
    plane = np.column_stack([i * 2.0**1000, j * 2.0**1000, rng.uniform(-1.0, 1.0, side * side) * 2.0**-1000])
    grid = plane.reshape(side, side, 3)
    a = np.concatenate([grid[:-1, :].reshape(-1, 3), grid[:, :-1].reshape(-1, 3)])[:n]
    b = np.concatenate([grid[1:, :].reshape(-1, 3), grid[:, 1:].reshape(-1, 3)])[:n]
    yield "plane, 2^1000 apart, jitter 2^-1000", a, b, 2.0**1000
    line = np.column_stack([np.arange(n + 1, dtype=float) * 2.0**1000, jitter * 2.0**920, np.zeros(n + 1)])
    yield "line, jitter 2^-80 of the cutoff", line[:-1], line[1:], 2.0**1000
    small = np.column_stack([(k % 600) * 5e-324, np.zeros(n), np.zeros(n)])
    big = np.tile([1e300, 0.0, 0.0], (n, 1))
    yield "across the range", small, big, 1e300
    big[:, 1] = 5e-324
    yield "across the range, a subnormal across", small, big, 1e300
    yield ("random near 2^600",) + _near(rng, n, 2.0**600)
    yield ("random near 2^-1060 (subnormal)",) + _near(rng, n, 2.0**-1060)
    a, b, cutoff = _near(rng, n, 2.0**600)
    x = rng.uniform(-1.0, 1.0, n) * cutoff * 2.0**-30
    b[:, 0] += x - a[:, 0]
    a[:, 0] = x
    yield "random near 2^600, x near the origin", a, b, cutoff
    yield ("random near 2^600, a difference of 2^-20 near the origin",) + _near(rng, n, 2.0**600, 2.0**-20)
    yield ("random near 2^-970, the points scaled by 2^1000",) + _near(rng, n, 2.0**-970)
    a, b, cutoff = _near(rng, n, 2.0**-1000)
    x = rng.integers(-(2**40), 2**40, n) * 5e-324
    b[:, 0] += x - a[:, 0]
    a[:, 0] = x
    yield "random near 2^-1000, x subnormal", a, b, cutoff
    for name, top in (("outside", 547), ("inside", 544)):
        t = np.ldexp(rng.uniform(1.0, 2.0, n), top - 1) * rng.choice([-1.0, 1.0], n)
        a = np.column_stack([t, np.zeros(n), np.zeros(n)])
        b = np.tile([-3 * 2.0**600, -4 * 2.0**600, 0.0], (n, 1))
        yield f"3-4-5 ties at 2^600 off by about 2^{top - 603} of the cutoff, {name} the truncation bound", \
            a, b, 5 * 2.0**600
    t = 2.0**-200 * (1.0 + (k % 64) * 2.0**-40)
    a = np.column_stack([4 * t, -3 * 2.0**-200 - (k % 3) * 2.0**-240, np.zeros(n)])
    b = np.tile([-3 * 2.0**600, -4 * 2.0**600, 0.0], (n, 1))
    yield "built: 3-4-5 ties whose errors cancel", a, b, 5 * 2.0**600


def run(n, write, command="python benchmarks/bench_exact_decisions.py --write"):
    from threadpoolctl import threadpool_limits

    # Idle BLAS pool threads, woken by numpy while the pairs are made, would compete for the cores.
    with threadpool_limits(limits=1):
        _run(n, write, command)


def _run(n, write, command):
    helper = common.load_helper("_zelnar_exact_timing")
    rng = np.random.default_rng(7)
    twins = min(n, 10_000)
    twin_a = rng.uniform(0.0, 10.0, (twins, 3))
    twin_b = twin_a + rng.normal(size=(twins, 3)) * 0.6
    rows = []
    for name, a, b, cutoff in families(n):
        a, b = np.ascontiguousarray(a, dtype=np.float64), np.ascontiguousarray(b, dtype=np.float64)
        rounded, word, fixed, general = helper.decided_by(a.tobytes(), b.tobytes(), cutoff)
        exact, plain = float("inf"), float("inf")
        for _ in range(5):  # interleaved, so that a slow spell of the machine falls on both
            exact = min(exact, helper.exact_ns(a.tobytes(), b.tobytes(), cutoff, 3))
            plain = min(plain, helper.plain_ns(twin_a.tobytes(), twin_b.tobytes(), 1.0, 3 * n // twins))
        rows.append([name, len(a), rounded, word, fixed, general, f"{exact:.1f}", f"{plain:.1f}",
                     f"{exact / plain:.1f}"])
        print(" | ".join(map(str, rows[-1])), flush=True)
    header = ["pairs", "count", "decided rounded", "in one word", "in fixed point", "in the general sum",
              "ns per decision", "plain test ns", "ratio"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "exact_decisions.md"
        out.write_text("# Exact distance decisions\n\nMachine: " + common.machine_description() + "\n\nCommand: `"
                       + command + "`\n\n" + " ".join(__doc__.split("\n\n")[1].split()) + " Times are the best "
                       "of 15 passes over the pairs, in nanoseconds per pair.\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=100_000)
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/exact_decisions.md")
    args = parser.parse_args()
    run(args.pairs, args.write)


if __name__ == "__main__":
    main()
