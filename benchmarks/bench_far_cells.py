"""Clouds whose cell indices leave the 32-bit range, against their tame twins.

Each hostile cloud is timed beside a twin of the same size and the same
pairs that bins normally, and beside scipy's cKDTree on the hostile cloud
(on the twin where cKDTree refuses the input):

- duplicate hunt: points uniform in [0, 10]^3, one in a hundred repeated
  exactly, cutoff 1e-9 (cell indices up to 10^10); twin: cutoff 1e-4.
  With a tolerance of 1e-14 (fine keys of some 50 bits an axis, too wide
  to pack into two words), and the same cloud scaled by 2^1000 with cutoff
  2^600 (the squared cutoff overflows: screened and decided exactly).
- NaN placeholders: half the points NaN, the rest uniform with about four
  neighbours each, cutoff 0.3; twin: the NaN points moved far away instead.
- far from the origin: a cloud of about four neighbours per point around
  (1e9, 1e9, 1e9), cutoff 0.02; twin: the same cloud at the origin.
- subnormal coordinates: a cloud of about four neighbours per point on a
  grid of 2^-1074 (every coordinate and difference subnormal), cutoff
  2^-1054; twin: the same grid in steps of 2^-40, cutoff 2^-20.
- a lattice read twice: a cubic lattice of spacing 1 (a crystal) and every
  hundredth point again at the end, cutoff 1e-9 (all but the first three
  planes of each axis saturate); twin: cutoff 1e-4.
- a lattice with random duplicates: the same lattice, shuffled, with one
  point in a hundred repeated at random places.
- a flat lattice with random duplicates: spacing 1 along x and 0.02 along y
  and z, so that only x saturates and the points fall into 10^4 saturated
  cells of about a hundred points each.
- cells of 20 points, each beside one of 492 or 493 (the small cell's
  neighbourhood holds 512 or 513 points: either side of where a home cell
  goes through the fine grid because its neighbours are many), each pair
  alone, spread over 10^6 along x around 10^12; twin: around 0. And cells
  of 20 between one of 491 and one of a single point, which only the small
  cell meets (the crowded cell's fine grid does not bin it).
- crowded saturated cells: cells of 64 or 65 points or of 65
  to 1000, each cell's points spread over 10^6 along x around 10^12 (which
  saturates) and in a unit cell on y and z, cells next to each other on a
  y-z grid, one close pair per cell (a few in the cells of 65 to 1000),
  cutoff 1; twin: the same cloud around 0 on x. And cells of 49 points
  with an empty cell between any two (each, alone, just crowded enough to
  be binned again, a group of its own); and the same spread over 12
  along x instead, about three pairs a point, also with the indices
  shuffled; and cells of 65 over 16 along x.
- an infinite cutoff over points on the line (inf, i, 0), which all share
  one saturated cell and of which no two pair (inf - inf is NaN); twin: the
  line (0, i, 0) with cutoff 0.5, no pair either. Sizes 10^4 and 3 * 10^4.
- hubs: a crowded saturated cell of n points (x from 2^40 on, spread over n along x, a unit cell on y
  and z: about four neighbours a point), cutoff 1, beside eight saturated cells of 2^15 points; saturated
  on every axis beside eighteen; beside all 26 neighbours (across the 32-bit wrap too) of 24 points, or
  of 200. A dense hub: the same beside eight cells of 2^15, all spread over 4096 along x, so some 24
  points a unit volume and 6.9 million pairs at 10^5 (at 10^5 only: 70 million at 10^6). A slab
  [2^40, 2^40 + 2^22) x [0, 3)^2 of n points. A dense saturated cell alone: n points over n / 16
  along x and a unit cell on y and z (at 10^5 only). A saturated line of points 1/32 or 31/1024
  apart, indices shuffled, so that each point has 32 or 33 pairs (at 10^5 only). Twins: each group
  of points moved to ordinary cells, keeping its shape and its neighbours, so the same pairs and
  distances.
- exact decisions on a line: points (k * 2^1000, jitter * 2^-1000, 0),
  cutoff 2^1000, whose squared cutoff overflows: every pair of neighbours
  lies within 2^-45 of the cutoff and is decided exactly (none passes);
  twin: (k, jitter * 10^-3, 0), cutoff 1. 10^4 points.
- exact decisions on a plane: points (i * 2^1000, j * 2^1000,
  jitter * 2^-1000) on a 100 x 100 grid, cutoff 2^1000: each point's four
  nearest neighbours are decided exactly; twin: (i, j, jitter * 10^-3),
  cutoff 1.
- exact decisions across the range: 600 points at (i * 5e-324, 0, 0) and
  600 at (1e300, 0, 0), cutoff 1e300: the 360,000 pairs between the groups
  lie a few subnormals inside the cutoff; twin: (i * 10^-6, 0, 0) and
  (1, 0, 0), cutoff 1, the same 719,400 pairs.
- exact decisions in the general sum: 3-4-5 triangles at 2^600, each pair
  apart, whose legs carry rounding errors of 2^-200 that cancel or nearly
  do, cutoff 5 * 2^600; twin: 3-4-5 triangles of size 1, each just inside
  or just beyond the cutoff 5 as its hostile twin is.
- exact decisions beyond the exact test's first step, 5000 pairs near the
  cutoff in the plane z = 0, each pair 16 cutoffs along z from the next:
  a point's x within 2^-30 cutoffs of the origin, cutoff about 2^600 (the
  rounding errors have bits below the first step's unit and are
  truncated); a subnormal x, cutoff about 2^-1000 (the points are scaled
  up first); 3-4-5 ties at 2^600 off by about 2^-59 of the cutoff, within
  what truncation leaves out (the fixed point decides). Twin: 3-4-5
  triangles of size 1, each just inside or just beyond the cutoff 5 as
  its hostile pair is.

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
from zelnar import neighbor_arrays  # noqa: E402


def _uniform(rng, n, neighbours, cutoff):
    # Edge of the box that gives each point about `neighbours` others within the cutoff.
    edge = (n * 4.0 / 3.0 * math.pi * cutoff**3 / neighbours) ** (1.0 / 3.0)
    return rng.uniform(0.0, edge, size=(n, 3))


def _lattice(n):
    side = round((n / 1.01) ** (1.0 / 3.0))
    g = np.arange(side, dtype=float)
    return np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)


def _with_random_duplicates(rng, points):
    points = points.copy()
    rng.shuffle(points)
    out = np.concatenate([points, points[rng.choice(len(points), len(points) // 100, replace=False)]])
    rng.shuffle(out)
    return out


def _crowded(rng, n, sizes, pairs_per_cell, step=1, length=1e6):
    """Cells of sizes drawn from `sizes` on a y-z grid of unit cells, spread over `length` along x; with
    `step` 2, an empty cell between two of them."""
    counts = []
    while sum(counts) < n:
        counts.append(int(rng.choice(sizes)))
    side = math.ceil(math.sqrt(len(counts)))
    parts = []
    for c, count in enumerate(counts):
        # x in multiples of 2^-12, which stay exact around 10^12.
        x = np.floor(rng.uniform(0.0, length, count) * 4096.0) / 4096.0
        cell = np.column_stack([x, step * (c // side) + rng.uniform(0.0, 1.0, count),
                                step * (c % side) + rng.uniform(0.0, 1.0, count)])
        for p in range(min(pairs_per_cell, count // 2)):
            cell[2 * p + 1] = cell[2 * p] + (1228.0 / 4096.0, 0.0, 0.0)
        parts.append(cell)
    twin = np.concatenate(parts)[:n]
    hostile = twin.copy()
    hostile[:, 0] += 1e12
    return hostile, twin


def _cell_pairs(rng, n, small, big, lone=0):
    """Pairs of saturated cells, `small` points beside `big`, each pair alone on a y-z grid of unit
    cells (an empty cell between pairs), spread over 10^6 along x around 10^12; twin: around 0. With
    `lone`, a third cell of that many points on the small cell's other side."""
    parts, k = [], 0
    groups = ((0, small), (1, big)) if lone == 0 else ((0, lone), (1, small), (2, big))
    while sum(len(p) for p in parts) < n:
        y, z = (len(groups) + 1) * (k // 300), k % 300 * 2
        for dy, count in groups:
            parts.append(np.column_stack([rng.uniform(0.0, 1e6, count), y + dy + rng.uniform(0.0, 1.0, count),
                                          z + rng.uniform(0.0, 1.0, count)]))
        k += 1
    twin = np.concatenate(parts)[:n]
    hostile = twin.copy()
    hostile[:, 0] += 1e12
    return hostile, twin


def clouds(n):
    """(name, hostile points, hostile cutoff, twin points, twin cutoff)."""
    rng = np.random.default_rng(n)
    hunt = rng.uniform(0.0, 10.0, size=(n, 3))
    hunt[1::100] = hunt[0::100][: len(hunt[1::100])]
    yield "duplicate hunt", hunt, 1e-9, hunt, 1e-4
    yield "duplicate hunt, tolerance 1e-14", hunt, 1e-14, hunt, 1e-4
    yield "duplicate hunt at 2^1000, cutoff 2^600", hunt * 2.0**1000, 2.0**600, hunt, 1e-4

    real = _uniform(rng, n // 2, 4, 0.3)
    with_nan = np.full((n, 3), np.nan)
    with_nan[0::2] = real
    far = np.full((n, 3), 1e6) + rng.uniform(0.0, 1e5, size=(n, 3))
    far[0::2] = real
    yield "half NaN", with_nan, 0.3, far, 0.3

    cloud = _uniform(rng, n, 4, 0.02)
    yield "around 1e9", cloud + 1e9, 0.02, cloud, 0.02

    # Whole numbers of 2^-1074 (every coordinate and difference subnormal) or of 2^-40: the same
    # pairs, scaled by a power of two.
    whole = np.round(_uniform(rng, n, 4, 1.0) * 2.0**20)
    yield "subnormal coordinates", whole * 2.0**-1074, 2.0**-1054, whole * 2.0**-40, 2.0**-20


def crowded_clouds(n):
    """The families of crowded saturated cells, as clouds() gives them."""
    rng = np.random.default_rng(n + 1)
    lattice = _lattice(n)
    read_twice = np.concatenate([lattice, lattice[::100]])
    yield "lattice read twice", read_twice, 1e-9, read_twice, 1e-4
    shuffled = _with_random_duplicates(rng, lattice)
    yield "lattice, random duplicates", shuffled, 1e-9, shuffled, 1e-4
    flat = _with_random_duplicates(rng, lattice * (1.0, 0.02, 0.02))
    yield "flat lattice, random duplicates", flat, 1e-9, flat, 1e-4
    for big in (492, 493):
        hostile, twin = _cell_pairs(rng, n, 20, big)
        yield f"cells of 20 beside cells of {big}", hostile, 1.0, twin, 1.0
    hostile, twin = _cell_pairs(rng, n, 20, 491, lone=1)
    yield "cells of 20 between cells of 491 and of 1", hostile, 1.0, twin, 1.0
    for name, sizes, pairs in (("crowded cells of 64", [64], 1), ("crowded cells of 65", [65], 1),
                               ("crowded cells of 65 to 1000", range(65, 1001), 3)):
        hostile, twin = _crowded(rng, n, sizes, pairs)
        yield name, hostile, 1.0, twin, 1.0
    # The fewest points a cell alone can have and still be binned again: each a group of its own.
    hostile, twin = _crowded(rng, n, [49], 1, step=2)
    yield "crowded cells of 49, apart", hostile, 1.0, twin, 1.0
    # The same, dense: about three pairs a point, each of which the fine grid has to put in order.
    hostile, twin = _crowded(rng, n, [49], 1, step=2, length=12.0)
    yield "crowded cells of 49, apart, 12 long", hostile, 1.0, twin, 1.0
    # j - i of up to 64 in each cell: just too wide to be sorted with the key as one (16 bits).
    hostile, twin = _crowded(rng, n, [65], 1, step=2, length=16.0)
    yield "crowded cells of 65, apart, 16 long", hostile, 1.0, twin, 1.0
    # The cells of 49, their indices shuffled: j - i anywhere, never sorted with the key.
    hostile, twin = _crowded(rng, n, [49], 1, step=2, length=12.0)
    order = rng.permutation(len(hostile))
    yield "crowded cells of 49, apart, 12 long, indices shuffled", hostile[order], 1.0, twin[order], 1.0


# Where a group of points lies on one axis, hostile and tame: "far" saturates (2^40 on), "max" is the
# last cell of the 32-bit range and "min1" the first one past the saturated one (neighbours of "far"
# across the wrap); a number is an ordinary cell. The tame twin keeps every group's own shape and every
# two adjacent groups adjacent, and moves groups that lie far apart to ordinary cells far apart.
_HOSTILE_AT = {"far": 2.0**40, "max": 2147483647.0, "min1": -2147483647.0}
_TAME_AT = {"far": 0.0, "max": -20.0, "min1": -40.0}


def _group(rng, count, kinds, extent):
    """`count` points in the cell of `kinds`, spread over `extent` along "far" axes (1 elsewhere).

    Coordinates are multiples of 2^-12, so that the hostile and the tame copies differ exactly and
    have the same pairs and distances."""
    local = np.column_stack([rng.uniform(0.0, extent if kind == "far" else 1.0, count) for kind in kinds])
    local = np.floor(local * 4096.0) / 4096.0
    hostile = local + [_HOSTILE_AT.get(kind, kind) for kind in kinds]
    tame = local + [_TAME_AT.get(kind, kind) for kind in kinds]
    return hostile, tame


def _groups(rng, parts):
    hostile, tame = zip(*(_group(rng, *part) for part in parts))
    return np.concatenate(hostile), np.concatenate(tame)


def _kind(offset, centre):
    """The kind of the cell `offset` (-1, 0, +1) away from `centre` on one axis."""
    if centre == "far":
        return ("max", "far", "min1")[offset + 1]
    return centre + offset


def _around(centre, offsets):
    return [tuple(_kind(o, c) for o, c in zip(offset, centre)) for offset in offsets]


_OFFSETS = [(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1) if (a, b, c) != (0, 0, 0)]


def hub_clouds(n):
    """A crowded saturated cell of n points (about four neighbours each), cutoff 1, beside:

    eight saturated cells of 2^15 points; eighteen (the hub saturated on every axis); 26 cells of 24
    points; 26 cells of 200; up to 10^5, the hub and eight cells of 2^15 all within 4096 along x (dense).
    And a slab [2^40, 2^40 + 2^22) x [0, 3)^2 of n points; up to 10^5, a saturated cell of n points
    alone, over n / 16 along x (dense), and saturated lines of 32 or 33 pairs a point."""
    rng = np.random.default_rng(n + 3)
    hub = ("far", 1, 1)
    saturated = [k for k in _around(hub, _OFFSETS) if "far" in k]
    yield ("hub beside 8 cells of 2^15", *_groups(rng, [(n, hub, n)] + [(2**15, k, n) for k in saturated]))
    if n <= 100_000:
        # Dense: about 24 points a unit volume, some 19 pairs a point (70 million pairs at 10^6).
        yield ("dense hub (4096 long) beside 8 cells of 2^15",
               *_groups(np.random.default_rng(n + 4), [(n, hub, 4096)] + [(2**15, k, 4096) for k in saturated]))
    corner = ("far", "far", "far")
    saturated = [k for k in _around(corner, _OFFSETS) if "far" in k]
    yield ("hub beside 18 cells of 2^15", *_groups(rng, [(n, corner, n)] + [(2**15, k, n) for k in saturated]))
    for size in (24, 200):
        yield (f"hub beside 26 cells of {size}",
               *_groups(rng, [(n, hub, n)] + [(size, k, n) for k in _around(hub, _OFFSETS)]))
    slab, tame = _group(rng, n, ("far", 0, 0), 2.0**22)
    slab[:, 1:] *= 3.0
    tame[:, 1:] *= 3.0
    yield "slab [2^40, 2^40 + 2^22) x [0, 3)^2", slab, tame
    if n <= 100_000:
        # One saturated cell alone, dense: about twenty pairs a point, all put in order by the fine grid.
        yield ("dense saturated cell alone (n / 16 long)",
               *_group(np.random.default_rng(n + 5), n, ("far", 0, 0), n / 16.0))
        # A saturated line of points m / 1024 apart, indices shuffled: each point pairs with the next
        # 1024 // m, runs of pairs of one home point either side of the 32 put in order by rank.
        for m in (32, 31):
            order = np.random.default_rng(n + 6).permutation(n)
            tame = np.column_stack([np.arange(n) * (m / 1024.0), np.full(n, 0.5), np.full(n, 0.5)])[order]
            yield (f"saturated line, {1024 // m} pairs a point, indices shuffled",
                   tame + (2.0**40, 0.0, 0.0), tame)


def infinite_clouds(n):
    line = np.column_stack([np.full(n, np.inf), np.arange(n, dtype=float), np.zeros(n)])
    twin = line.copy()
    twin[:, 0] = 0.0
    yield "infinite cutoff, (inf, i, 0)", line, np.inf, twin, 0.5


def exact_clouds(n):
    rng = np.random.default_rng(n + 2)
    k = np.arange(n, dtype=float)
    jitter = rng.uniform(-1.0, 1.0, n)
    line = np.column_stack([k * 2.0**1000, jitter * 2.0**-1000, np.zeros(n)])
    twin = np.column_stack([k, jitter * 1e-3, np.zeros(n)])
    yield "exact decisions on a line", line, 2.0**1000, twin, 1.0
    side = math.isqrt(n)
    i, j = (a.ravel() for a in np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float),
                                           indexing="ij"))
    jitter = rng.uniform(-1.0, 1.0, side * side)
    plane = np.column_stack([i * 2.0**1000, j * 2.0**1000, jitter * 2.0**-1000])
    twin = np.column_stack([i, j, jitter * 1e-3])
    yield "exact decisions on a plane", plane, 2.0**1000, twin, 1.0
    spread = np.concatenate([np.column_stack([np.arange(600) * 5e-324, np.zeros(600), np.zeros(600)]),
                             np.tile([1e300, 0.0, 0.0], (600, 1))])
    twin = np.concatenate([np.column_stack([np.arange(600) * 1e-6, np.zeros(600), np.zeros(600)]),
                           np.tile([1.0, 0.0, 0.0], (600, 1))])
    yield "exact decisions across the range", spread, 1e300, twin, 1.0
    # 3-4-5 triangles whose legs' rounding errors cancel or nearly do: each pair goes to the general
    # sum. The twin's pairs lie just inside or just beyond 5 as the hostile ones do.
    pairs = n // 2
    k = np.arange(pairs, dtype=float)
    t = 2.0**-200 * (1.0 + (k % 64) * 2.0**-40)
    z = k * 16 * 2.0**600
    cancel = np.empty((n, 3))
    cancel[0::2] = np.column_stack([4 * t, -3 * 2.0**-200 - (k % 3 - 1) * 2.0**-240, z])
    cancel[1::2] = np.column_stack([np.full(pairs, -3 * 2.0**600), np.full(pairs, -4 * 2.0**600), z])
    inside = np.zeros(pairs, dtype=bool)
    inside[[i // 2 for i, _, _ in zc.neighbor_pairs(cancel, 5 * 2.0**600)]] = True
    twin = np.empty((n, 3))
    twin[0::2] = np.column_stack([np.zeros(pairs), np.where(inside, -1e-6, 1e-6), k * 16])
    twin[1::2] = np.column_stack([np.full(pairs, -3.0), np.full(pairs, -4.0), k * 16])
    yield "exact decisions in the general sum", cancel, 5 * 2.0**600, twin, 5.0
    # Pairs near the cutoff just beyond what the exact decision takes in its first step without a
    # second thought, each pair apart.
    pairs = n // 2
    a, b, cutoff = _near_pairs(rng, pairs, 2.0**600, rng.uniform(-1.0, 1.0, pairs) * 2.0**600 * 2.0**-30)
    yield ("exact decisions, a point near the origin (truncated differences)",) + _pairs_apart(a, b, cutoff)
    a, b, cutoff = _near_pairs(rng, pairs, 2.0**-1000, rng.integers(-(2**40), 2**40, pairs) * 5e-324)
    yield ("exact decisions below 2^-960, a subnormal x (points scaled up)",) + _pairs_apart(a, b, cutoff)
    t = np.ldexp(rng.uniform(1.0, 2.0, pairs), 543) * rng.choice([-1.0, 1.0], pairs)
    a = np.column_stack([t, np.zeros(pairs), np.zeros(pairs)])
    b = np.tile([-3 * 2.0**600, -4 * 2.0**600, 0.0], (pairs, 1))
    yield ("exact decisions within the truncation bound (3-4-5 ties off by 2^-59)",) + _pairs_apart(a, b, 5 * 2.0**600)


def _near_pairs(rng, count, scale, x):
    """Pairs a, b in the plane z = 0 whose distance lies within a few roundings of a cutoff of about
    `scale`, b - a along a random direction; a's x is `x`, its y within 4 cutoffs of the origin."""
    cutoff = scale * rng.uniform(1.0, 2.0)
    angle = rng.uniform(0.0, 2.0 * np.pi, count)
    stretch = 1.0 + rng.integers(-3, 4, count) * 2.0**-52
    a = np.column_stack([x, rng.uniform(-4.0, 4.0, count) * cutoff, np.zeros(count)])
    b = a + np.column_stack([np.cos(angle), np.sin(angle), np.zeros(count)]) * (cutoff * stretch)[:, None]
    return a, b, cutoff


def _pairs_apart(a, b, cutoff):
    """The pairs (a, b) of the plane z = 0, each moved 16 cutoffs along z from the one before (both
    points alike, so b - a stays as it was), and a twin of 3-4-5 triangles of size 1, each just inside
    or just beyond the cutoff 5 as its hostile pair is: (hostile, cutoff, twin, 5)."""
    count = len(a)
    offset = np.arange(count) * 16.0 * cutoff
    hostile = np.empty((2 * count, 3))
    hostile[0::2] = a
    hostile[1::2] = b
    hostile[:, 2] = np.repeat(offset, 2)
    inside = np.zeros(count, dtype=bool)
    inside[[i // 2 for i, _, _ in zc.neighbor_pairs(hostile, cutoff)]] = True
    k = np.arange(count, dtype=float)
    twin = np.empty((2 * count, 3))
    twin[0::2] = np.column_stack([np.zeros(count), np.where(inside, -1e-6, 1e-6), k * 16])
    twin[1::2] = np.column_stack([np.full(count, -3.0), np.full(count, -4.0), k * 16])
    return hostile, cutoff, twin, 5.0


def run(sizes, write, command="python benchmarks/bench_far_cells.py --write"):
    from scipy.spatial import cKDTree
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        return _run(sizes, write, command, cKDTree)


def _families(sizes):
    for n in sizes:
        yield from clouds(n)
    for n in sizes:
        if n >= 100_000:
            yield from crowded_clouds(n)
    for n in sizes:
        if n >= 100_000:
            for name, hostile, twin in hub_clouds(n):
                yield name, hostile, 1.0, twin, 1.0
    for n in (10_000, 30_000):
        yield from infinite_clouds(n)
    yield from exact_clouds(10_000)


def _run(sizes, write, command, cKDTree):
    rows = []
    for name, hostile, cutoff, twin, twin_cutoff in _families(sizes):
        n = len(hostile)
        # Small clouds take milliseconds: more runs for a steady best on a
        # shared machine.
        repeats = 25 if n <= 10_000 else 11 if n <= 100_000 else 5
        hostile_list, twin_list = hostile.tolist(), twin.tolist()
        # cKDTree refuses NaN and infinite coordinates, and squared distances that overflow, and
        # finds every pair within a cutoff whose square underflows: it searches the twin then.
        with np.errstate(over="ignore"):
            takes = (bool(np.isfinite(np.square(hostile).sum(axis=1)).all()) and math.isfinite(cutoff * cutoff)
                     and cutoff * cutoff >= sys.float_info.min)
        kd_points, kd_cutoff = (hostile, cutoff) if takes else (twin, twin_cutoff)
        best = common.best_times({
            "hostile": lambda: zc.neighbor_pairs(hostile_list, cutoff),
            "twin": lambda: zc.neighbor_pairs(twin_list, twin_cutoff),
            "kd": lambda: cKDTree(kd_points).query_pairs(kd_cutoff, output_type="ndarray"),
            "hostile arrays": lambda: neighbor_arrays(hostile, cutoff),
            "twin arrays": lambda: neighbor_arrays(twin, twin_cutoff),
        }, repeats)
        pairs = len(zc.neighbor_pairs(hostile_list, cutoff))
        rows.append([name, n, pairs, common.ms(best["hostile"]), common.ms(best["twin"]),
                     f"{best['hostile'] / best['twin']:.2f}", common.ms(best["kd"]),
                     common.ms(best["hostile arrays"]), common.ms(best["twin arrays"]),
                     f"{best['hostile arrays'] / best['twin arrays']:.2f}"])
        print(" | ".join(map(str, rows[-1])), flush=True)
    header = ["cloud", "points", "pairs", "hostile ms", "tame twin ms", "hostile/twin", "cKDTree ms (pairs array)",
              "as arrays: hostile ms", "twin ms", "hostile/twin"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "far_cells.md"
        out.write_text("# Clouds whose cell indices leave the 32-bit range\n\nMachine: "
                       + common.machine_description() + "\n\nCommand: `" + command + "`\n\n"
                       + " ".join(__doc__.split("\n\n")[1].split()) + " Points are given as lists (pairs as a list "
                       "of tuples), and as arrays to zelnar.neighbor_arrays (pairs as arrays); times are "
                       "the best of several runs, with the BLAS thread pools held to one thread.\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/far_cells.md")
    args = parser.parse_args()
    run(args.sizes, args.write)


if __name__ == "__main__":
    main()
