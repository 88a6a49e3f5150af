"""neighbor_pairs: fixed cases, magnitudes, grouping and a k-d tree cross-check."""

import math
import random

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _zelnar_core as zc
import reference
from reference import same

nan, inf = math.nan, math.inf
TINY = 5e-324


EXACT = [
    ("cutoff 0", [(0, 0, 0), (0, 0, 0)], 0.0, []),
    ("cutoff -0.0", [(0, 0, 0), (0, 0, 0)], -0.0, []),
    ("negative cutoff", [(0, 0, 0), (0, 0, 0)], -1.0, []),
    ("NaN cutoff", [(0, 0, 0), (0, 0, 0)], nan, []),
    ("empty", [], 1.0, []),
    ("single point", [(1, 2, 3)], 1.0, []),
    ("coincident", [(0, 0, 0), (0, 0, 0)], 0.5, [(0, 1, 0.0)]),
    ("inclusive cutoff", [(0, 0, 0), (2, 0, 0)], 2.0, [(0, 1, 2.0)]),
    ("just beyond", [(0, 0, 0), (2.0000000000000004, 0, 0)], 2.0, []),
    ("floor, not truncation", [(-0.5, 0, 0), (0.5, 0, 0)], 1.0, [(0, 1, 1.0)]),
    ("one cell, fixed order", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], 10.0,
     [(0, 1, 1.0), (0, 2, 1.0), (1, 2, 1.4142135623730951)]),
    ("NaN point never reported", [(0, 0, 0), (nan, 0, 0), (0, 0, 0.5)], 1.0, [(0, 2, 0.5)]),
    ("cells two apart after rounding", [(0.3, 0, 0), (-TINY, 0, 0)], 0.3, []),
    ("wrap at the 32-bit edge", [(2147483647.5, 0, 0), (2147483648.25, 0, 0)], 1.0, [(0, 1, 0.75)]),
    ("huge cutoff, true distance", [(0, 0, 0), (5e159, 0, 0)], 1e160, [(0, 1, 5e159)]),
    ("huge cutoff, too far", [(0, 0, 0), (1.5e160, 0, 0)], 1e160, []),
    ("huge cutoff, small distance", [(0, 0, 0), (1e150, 0, 0)], 1e160, [(0, 1, 1e150)]),
    ("huge cutoff, a normal difference far below it", [(0, 0, 0), (2.0**1000, 2.0**-1000, 0)], 2.0**1000, []),
    ("huge cutoff a step up, a normal difference far below it", [(0, 0, 0), (2.0**1000, 2.0**-1000, 0)],
     math.nextafter(2.0**1000, inf), [(0, 1, 2.0**1000)]),
    ("tiny cutoff, too far", [(0, 0, 0), (3e-160, 0, 0)], 2e-160, []),
    ("tiny cutoff, within", [(0, 0, 0), (0, 3e-160, 4e-160)], 5e-160, [(0, 1, 5e-160)]),
    ("tiny cutoff, coincident huge points", [(2.0**600, 0, 0), (-2.0**600, 0, 0), (2.0**600, 0, 0)], 2.0**-600,
     [(0, 2, 0.0)]),
    ("subnormal cutoff", [(0, 0, 0), (TINY, 0, 0), (2 * TINY, 0, 0)], TINY, [(0, 1, TINY), (1, 2, TINY)]),
    ("infinite cutoff", [(0, 0, 0), (1e308, 0, 0), (-1e308, 0, 0)], inf,
     [(0, 1, 1e308), (0, 2, 1e308), (1, 2, inf)]),
]


@pytest.mark.parametrize("coords, cutoff, expected", [c[1:] for c in EXACT], ids=[c[0] for c in EXACT])
def test_exact_results(coords, cutoff, expected):
    result = zc.neighbor_pairs(coords, cutoff)
    assert type(result) is list
    assert same(sorted(result), sorted(expected))


def test_groups_keep_their_inner_order():
    coords = [(0.5, 0.5, 0.5), (1.5, 0.5, 0.5), (2.5, 0.5, 0.5), (0.75, 0.5, 0.5)]
    groups = reference.split_groups(zc.neighbor_pairs(coords, 1.0), coords, 1.0)
    assert groups == {(0, 0, 0): [(0, 3, 0.25), (0, 1, 1.0)], (1, 0, 0): [(1, 3, 0.75), (1, 2, 1.0)]}


def test_result_tuples_are_plain():
    ((i, j, d),) = result = zc.neighbor_pairs([[0, 0, 0], [0, 0, 1]], 2)
    assert type(result[0]) is tuple and (type(i), type(j), type(d)) == (int, int, float)


def test_agrees_with_kd_tree():
    rng = np.random.default_rng(7)
    for n, box, cutoff in [(500, 10.0, 1.0), (2000, 20.0, 1.5), (3000, 5.0, 0.3)]:
        coords = rng.uniform(-box / 2, box / 2, size=(n, 3))
        result = zc.neighbor_pairs(coords.tolist(), cutoff)
        expected = cKDTree(coords).query_pairs(cutoff, output_type="ndarray")
        assert {(i, j) for i, j, _ in result} == set(map(tuple, expected.tolist()))
        assert len(result) == len(expected)
        for i, j, d in result:
            assert d == pytest.approx(float(np.linalg.norm(coords[i] - coords[j])), rel=1e-15, abs=0)


@pytest.mark.parametrize("power", [-40, -3, 5, 40])
def test_power_of_two_scaling(power):
    rng = random.Random(power)
    coords = [tuple(rng.uniform(-4, 4) for _ in range(3)) for _ in range(300)]
    s = 2.0**power
    base = zc.neighbor_pairs(coords, 1.25)
    scaled = zc.neighbor_pairs([tuple(x * s for x in p) for p in coords], 1.25 * s)
    assert sorted((i, j, d * s) for i, j, d in base) == sorted(scaled)
    assert len(base) > 100


def test_groups_across_the_32_bit_wrap_match_the_model():
    # Cells 2147483647 and -2147483648 on x are neighbours; with several
    # points on both sides, each group keeps its offset, i and j order.
    rng = random.Random(31)
    coords = []
    for _ in range(12):
        x = rng.choice([2147483647.25, 2147483647.75, 2147483648.1, 2147483648.6, -2147483648.5])
        coords.append((x, rng.uniform(0, 2), rng.uniform(0, 2)))
    result = zc.neighbor_pairs(coords, 1.0)
    expected = reference.neighbor_groups(coords, 1.0)
    groups = reference.split_groups(result, coords, 1.0)
    assert groups == expected
    assert len(result) > 10


def test_cell_edges_in_every_position_of_the_list():
    # Points are binned two at a time, with a last odd one on its own. Every
    # edge of the cell rule (floor, saturation at both ends, infinities,
    # NaN, signed zeros and subnormals) must give the model's cell on every
    # axis, in either point of a pair and at the end. The groups come in
    # ascending cell key order.
    values = [-2147483649.0, -2147483648.5, -2147483648.0, -2147483647.5, -1.0, -0.5, -TINY, -0.0,
              0.0, TINY, 0.5, 0.9999999999999999, 2147483646.5, 2147483647.0, 2147483647.5,
              2147483648.0, 2147483649.0, inf, -inf, nan]
    once = []
    for v in values:
        for axis in range(3):
            p = [0.25, 0.25, 0.25]
            p[axis] = v
            once.append(tuple(p))
    for coords in (once + [(0.5, 0.5, 0.5)] + once, once + once + [(-TINY, 2147483647.5, -0.5)]):
        groups = reference.neighbor_groups(coords, 1.0)
        expected = [pair for home in sorted(groups) for pair in groups[home]]
        assert same(zc.neighbor_pairs(coords, 1.0), expected)


def _blobs(rng, centres, n, spread):
    return [tuple(c + rng.gauss(0.0, spread) for c in rng.choice(centres)) for _ in range(n)]


EDGE = 2147483647.0


def _cloud_shapes():
    rng = random.Random(43)
    scattered = [tuple(rng.uniform(0, 40) for _ in range(3)) for _ in range(8)]
    return [
        ("compact cube", [tuple(rng.uniform(0, 6) for _ in range(3)) for _ in range(400)]),
        ("blobs scattered in a wide box", _blobs(rng, scattered, 400, 0.8)),
        ("blobs far apart along z", _blobs(rng, [(0, 0, z) for z in (0, 1e3, -5e4, 7e6)], 400, 0.8)),
        ("blobs spread along z in a slab", _blobs(rng, [(x, y, z) for x in (0, 3) for y in (0, 4)
                                                        for z in (0, 50, 900)], 500, 0.7)),
        ("z keys next to the 32-bit ends", _blobs(rng, [(0, 0, EDGE - 1.5), (5, 0, -EDGE + 1.5),
                                                        (0, 4, 0)], 300, 0.3)),
        ("z keys at the 32-bit ends", _blobs(rng, [(0, 0, EDGE - 0.5), (0, 0, EDGE + 1.5),
                                                   (0, 0, -EDGE - 1.5), (0, 0, 7)], 300, 0.4)),
        ("blobs far apart in x and y", _blobs(rng, [(0, 0, 0), (1e5, 0, 0), (0, -3e6, 2)], 400, 0.8)),
        # 400 points: the column layout takes footprints of up to 4 * 400 + 4096 + 12 * 400 columns
        # (about 100 x 100 cells), the sparse layout wider ones.
        ("blobs at the corners of a footprint just inside the column layout's",
         _blobs(rng, [(x, y, 0) for x in (0, 94) for y in (0, 94)], 400, 0.8)),
        ("blobs at the corners of a footprint just beyond the column layout's",
         _blobs(rng, [(x, y, 0) for x in (0, 100) for y in (0, 100)], 400, 0.8)),
        ("one column of stacked coincident points", [(0.5, 0.5, 100.0 * (k % 7)) for k in range(200)]),
        # Too many candidates for one pass over the crowded cell's
        # neighbourhood: it is scanned a run at a time, in pieces.
        ("a crowded cell among sparse ones", [tuple(rng.uniform(2, 3) for _ in range(3)) for _ in range(160)]
         + [tuple(rng.uniform(0, 6) for _ in range(3)) for _ in range(140)]),
    ]


@pytest.mark.parametrize("scale", [1.0, 2.0**520, 2.0**-530, 2.0**-1060],
                         ids=["plain", "cutoff squared overflows", "cutoff squared underflows", "subnormal"])
@pytest.mark.parametrize("coords", [c[1] for c in _cloud_shapes()], ids=[c[0] for c in _cloud_shapes()])
def test_cloud_shapes_match_the_model_group_by_group(coords, scale):
    # Compact clouds, clouds spread along one axis and clouds spread out in
    # every direction are binned differently; each must give the model's
    # groups with their inner order. Scaling by a power of two keeps the
    # cells and moves the cutoff into the range where distances are scaled.
    coords = [tuple(x * scale for x in p) for p in coords]
    result = zc.neighbor_pairs(coords, scale)
    expected = reference.neighbor_groups(coords, scale)
    assert reference.split_groups(result, coords, scale) == expected
    assert len(result) > 50


def test_many_scattered_cells_match_the_model_in_order():
    # Over 8192 points scattered far apart in every direction: the occupied cells are sorted by key
    # with the radix sort, and the groups must come in ascending key order, each in its inner order.
    rng = random.Random(88)
    coords = [tuple(rng.uniform(-1e6, 1e6) for _ in range(3)) for _ in range(9000)]
    coords += [tuple(x + rng.uniform(-0.5, 0.5) for x in rng.choice(coords)) for _ in range(1500)]
    groups = reference.neighbor_groups(coords, 1.0)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(coords, 1.0), expected)
    assert len(expected) > 500


def test_sparse_cells_of_one_digit_of_x_sorted_in_key_order():
    # Over 8192 points in cells whose keys share the high half of x and vary in its low half and in
    # y: the sort of the cells must not skip a digit after one that every key shares.
    rng = random.Random(16)
    coords = [(rng.uniform(0, 3000), rng.uniform(0, 3000), 0.5) for _ in range(9000)]
    coords += [(x + rng.uniform(-0.7, 0.7), y + rng.uniform(-0.7, 0.7), 0.5) for x, y, _ in coords[:2000]]
    groups = reference.neighbor_groups(coords, 1.0)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(coords, 1.0), expected)
    assert len(expected) > 1000


@pytest.mark.parametrize("cutoff", [1e-9, 1e-14], ids=["keys of two words", "keys too wide to pack"])
def test_duplicate_hunt_over_8192_points_with_wide_fine_keys(cutoff):
    # One saturated cell (every coordinate beyond 2^31 cutoffs) of triplets: a point, its duplicate
    # and a point 0.9 cutoff along x, so that pairs also join neighbouring fine cells. Its fine keys
    # take 40 or 50 bits an axis, so that they are sorted digit by digit from the top, over several
    # digits.
    rng = np.random.default_rng(9)
    base = rng.uniform(3.0, 13.0, size=(3000, 3))
    near = base.copy()
    near[:, 0] += 0.9 * cutoff
    coords = [tuple(map(float, p)) for triplet in zip(base, base, near) for p in triplet]
    expected = []
    for k in range(0, len(coords), 3):
        d = zc.distance(coords[k], coords[k + 2])
        expected += [(k, k + 1, 0.0), (k, k + 2, d), (k + 1, k + 2, d)]
    assert same(zc.neighbor_pairs(coords, cutoff), expected)


def _boundary_pairs(cutoff, seed, count=400):
    """Pairs whose exact distance lies within an ulp or two of the cutoff, each pair far from the
    others; some along an axis, where the rounded length is exact."""
    rng = random.Random(seed)
    cloud = []
    for k in range(count):
        origin = (10 * k * cutoff, rng.uniform(-1, 1) * cutoff, 0.0)
        if k % 5 == 0:
            length = cutoff * (1 + rng.choice([-1, 0, 0, 1]) * 2.0**-52)
            offset = (0.0, 0.0, length)
        else:
            direction = [rng.gauss(0, 1) for _ in range(3)]
            norm = math.sqrt(sum(x * x for x in direction))
            stretch = 1 + rng.randint(-1, 1) * 2.0**-53
            offset = tuple(x / norm * cutoff * stretch for x in direction)
        cloud += [origin, tuple(o + d for o, d in zip(origin, offset))]
    return cloud


@pytest.mark.parametrize("cutoff", [1e-170, 3.498764179807201e-181, 1e-300, 1e160, 1e300])
def test_exact_decision_where_the_squared_cutoff_leaves_the_range(cutoff):
    # Each pair passes exactly when its exact distance (fractions) is at most the cutoff; the
    # distance reported is the one computed with scaling. A decision on that rounded distance
    # would differ for some of these pairs.
    cloud = _boundary_pairs(cutoff, seed=int(math.log10(cutoff)) + 400)
    groups = reference.neighbor_groups(cloud, cutoff)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    result = zc.neighbor_pairs(cloud, cutoff)
    assert same(result, expected)
    rounded = 0
    for k in range(0, len(cloud), 2):
        inside = any(pair[:2] == (k, k + 1) for pair in result)
        exact = reference.within_exactly(cloud[k], cloud[k + 1], cutoff)
        assert inside == exact
        rounded += (reference.rescaled_norm(reference.sub(cloud[k], cloud[k + 1])) <= cutoff) != exact
    assert 0 < len(result) < len(cloud) // 2 and rounded > 0


def test_exact_decision_in_the_field():
    # The exact distance is above the cutoff, though its rounded value is not.
    assert zc.neighbor_pairs([(0, 0, 0), (3.454971212576989e-181, 3.36691945915301e-182, 4.372221857614468e-182)],
                             3.498764179807201e-181) == []


def test_exact_decision_across_a_word_of_the_exact_square():
    # On the grid of the finest bit (2^-664), the squared cutoff is 2^128 and the squared distance
    # just below it, one word shorter; then just above it.
    cutoff = 2.0**-600
    inside = (cutoff * (1 - 2.0**-53), 2.0**-664, 0.0)
    outside = (cutoff, 2.0**-664, 0.0)
    assert same(zc.neighbor_pairs([(0, 0, 0), inside], cutoff), [(0, 1, reference.rescaled_norm(inside))])
    assert zc.neighbor_pairs([(0, 0, 0), outside], cutoff) == []


@pytest.mark.parametrize("cutoff", [1e300, 2.0**600, 2.0**-600, 2.0**-1060])
def test_distances_far_below_a_cutoff_whose_square_leaves_the_range(cutoff):
    # Pairs from just inside the cutoff down to subnormal distances: each distance must be the
    # model's, wherever it comes from the exact test's scaled length and wherever it cannot.
    lengths = [x for x in (math.ldexp(cutoff, -k) / 2 for k in range(0, 1200, 37)) if x > 0]
    lengths += [TINY, 3 * TINY]
    cloud = [(0.0, 0.0, 0.0)] + [(x, 0.0, 0.0) for x in lengths] + [(0.6 * x, 0.8 * x, TINY) for x in lengths]
    groups = reference.neighbor_groups(cloud, cutoff)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(cloud, cutoff), expected)
    assert len(expected) == len(cloud) * (len(cloud) - 1) // 2


T = 5e-324
# (a, b, cutoff): pairs decided at the very end of the exact sum, where the large terms cancel and
# one far below them (an error term, a subnormal component, a borrow across many words) decides.
EXACT_EDGES = [
    ("tie of huge squares, tiny error inside", (7 * T, 0, 0), (1e300, 0, 0), 1e300),
    ("tie of huge squares, subnormal component outside", (0, 0, 0), (1e300, T, 0), 1e300),
    ("3-4-5 tie at 2^600", (0, 0, 0), (3 * 2.0**600, 4 * 2.0**600, 0), 5 * 2.0**600),
    ("3-4-5 tie at 2^600 and a subnormal", (0, 0, T), (3 * 2.0**600, 4 * 2.0**600, 0), 5 * 2.0**600),
    ("3-4-5 tie at 2^-600", (0, 0, 0), (3 * 2.0**-600, 4 * 2.0**-600, 0), 5 * 2.0**-600),
    ("3-4-5 tie at 2^-600, a subnormal error", (T, 0, 0), (3 * 2.0**-600, 4 * 2.0**-600, 0), 5 * 2.0**-600),
    ("tie at the top of the range", (-2.0**1022, 0, 0), (2.0**1022, 0, 0), 2.0**1023),
    ("tie at the top of the range and a subnormal", (-2.0**1022, T, 0), (2.0**1022, 0, 0), 2.0**1023),
    ("borrow through every word", (2.0**1000, 0, 0), (-T, 2.0**-537, 0), 2.0**1000),
    ("tie of huge squares, error inside beside a subnormal component", (7 * T, 0, 0), (1e300, T, 0), 1e300),
    ("tie of huge squares, error inside beside two subnormal components", (7 * T, 0, 0), (1e300, T, 3 * T),
     1e300),
    ("3-4-5 tie at 2^-1050, a subnormal cutoff", (0, 0, 0), (3 * 2.0**-1050, 4 * 2.0**-1050, 0), 5 * 2.0**-1050),
    ("3-4-5 tie at 2^-1070, a subnormal cutoff", (0, 0, 0), (3 * 2.0**-1070, 4 * 2.0**-1070, 0), 5 * 2.0**-1070),
    # A 3-4-5 tie left one part in 2^120 of the cutoff's square outside, and a rounding error that
    # adds more than that, or takes away more.
    ("near tie, error adds", (2.0**482, 0, 2.0**542), (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    ("near tie, error takes away", (-2.0**484, 0, 2.0**542), (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    # 3-4-5 ties whose rounding errors, 4t and -3t, weigh the same: their squares decide.
    ("errors that cancel, outside", (4 * 2.0**-200, -3 * 2.0**-200, 0), (-3 * 2.0**600, -4 * 2.0**600, 0),
     5 * 2.0**600),
    ("errors that nearly cancel, inside", (4 * 2.0**-200, -3 * 2.0**-200 - 2.0**-240, 0),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    ("errors that nearly cancel, outside", (4 * 2.0**-200 + 2.0**-240, -3 * 2.0**-200, 0),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    # A 3-4-5 tie but for a rounding error of 2^-61 of the unit 2^-60 of the cutoff: d^2 - c^2 lies
    # within a unit squared of zero, outside or inside.
    ("near tie within a unit squared, outside", (2.0**481, 0, 0), (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    ("near tie within a unit squared, inside", (-(2.0**481), 0, 0), (-3 * 2.0**600, -4 * 2.0**600, 0),
     5 * 2.0**600),
    # Rounding errors along x and y of about -4/3 and 1 times 2^493, whose weights 6 and 8 times 2^600
    # nearly cancel, with bits both above and below the unit 2^490 of the finer fixed point: only
    # the general sum tells.
    ("errors about 2^493 that nearly cancel, inside", (float.fromhex("-0x1.c0000000001p+493"),
                                                       float.fromhex("0x1.5p+493"), 0),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    ("errors about 2^493 that nearly cancel, outside", (float.fromhex("-0x1.b55550000014p+493"),
                                                        float.fromhex("0x1.48p+493"), 0),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    # The same errors, which leave d^2 about 2^363 short of c^2, beside a third component whose
    # square (about 2^363) makes up for it, just not or just more.
    ("errors that nearly cancel beside a component, inside",
     (4 * 2.0**-200, -3 * 2.0**-200 - 2.0**-240, float.fromhex("0x1.6a09e667f3bccp+181")),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
    ("errors that nearly cancel beside a component, outside",
     (4 * 2.0**-200, -3 * 2.0**-200 - 2.0**-240, float.fromhex("0x1.6a09e667f3bcdp+181")),
     (-3 * 2.0**600, -4 * 2.0**600, 0), 5 * 2.0**600),
]


@pytest.mark.parametrize("a, b, cutoff", [c[1:] for c in EXACT_EDGES], ids=[c[0] for c in EXACT_EDGES])
def test_exact_decision_at_the_ends_of_the_sum(a, b, cutoff):
    want = reference.within_exactly(a, b, cutoff)
    assert bool(zc.neighbor_pairs([a, b], cutoff)) == want
    assert bool(zc.neighbor_pairs([b, a], cutoff)) == want


def _near_the_cutoff(rng):
    """Two points whose distance lies within a few roundings of a cutoff whose square leaves the
    normal range, with components and rounding errors anywhere from subnormal to the cutoff."""
    cutoff = math.ldexp(rng.choice([1.0, 1.5, rng.uniform(1.0, 2.0)]), rng.choice([-1000, -600, 520, 600, 1000]))
    a = [rng.choice([0.0, math.ldexp(rng.uniform(-1, 1), rng.randint(-1074, 1000)), cutoff * rng.uniform(-3, 3)])
         for _ in range(3)]
    direction = rng.choice([(1, 0, 0), (0.6, 0.8, 0), (3, 4, 12), (1, 1, 1)])
    length = math.sqrt(sum(d * d for d in direction))
    stretch = 1.0 + rng.randint(-3, 3) * 2.0**-52
    b = [x + d / length * cutoff * stretch for x, d in zip(a, direction)]
    axis = rng.randrange(3)
    b[axis] += rng.choice([0.0, T, -T, math.ldexp(1.0, rng.randint(-1074, -500)), cutoff * 2.0**-60])
    return tuple(a), tuple(b), cutoff


def _at_the_word_limits(rng):
    """Two points near a cutoff c = m 2^E whose square leaves the normal range, with components,
    differences and rounding errors on either side of the first exact decision's limits: units of
    u = 2^(E - 60) held in one 64-bit word, points far enough above a unit (2^(E - 8)) to be whole
    numbers of units, differences small enough (u / 16) and errors far enough below a unit
    (u 2^-66) to be judged by their size, and cutoffs either side of 2^-960."""
    e = rng.choice([-960, -961, 520, 600, 1000])
    cutoff = math.ldexp(rng.choice([1.0, 1.5, rng.uniform(1.0, 2.0)]), e)
    sizes = [0.0, cutoff * rng.uniform(-3, 3), math.ldexp(1.0, e - 8), math.ldexp(1.0, e - 126),
             math.ldexp(1.0, e - 60), 1.5 * math.ldexp(1.0, e - 60), math.ldexp(1.0, e - 64)]

    def near(x):
        return rng.choice([x, math.nextafter(x, 0.0), math.nextafter(x, math.inf)]) * rng.choice([1, -1])

    a = [near(rng.choice(sizes)) for _ in range(3)]
    direction = rng.choice([(1, 0, 0), (0.6, 0.8, 0), (3, 4, 12), (1, 1, 1)])
    length = math.sqrt(sum(d * d for d in direction))
    stretch = 1.0 + rng.randint(-3, 3) * 2.0**-52
    b = [x + d / length * cutoff * stretch for x, d in zip(a, direction)]
    b[rng.randrange(3)] += near(rng.choice([0.0, math.ldexp(1.0, e - 64), math.ldexp(1.0, e - 61)]))
    return tuple(a), tuple(b), cutoff


def _around_the_truncation_bound(rng):
    """A tie pushed off by rounding errors t with bits below the first exact decision's unit u,
    which it truncates to whole units, leaving out up to 2^63 u^2 of d^2 where the difference is
    near the cutoff (2^61 units): d^2 - c^2 lies either side of that, or, where two errors nearly
    cancel, well within it. Ties: a 3-4-5 triangle at 2^600 (u = 2^542; d^2 - c^2 near 6t 2^600,
    plus 8t' 2^600), and a line along x near a cutoff of almost 2^601 (u = 2^540; near 2tc)."""
    def error(top):
        return rng.choice([1, -1]) * math.ldexp(rng.uniform(1.0, 2.0), rng.randint(top - 7, top))

    if rng.random() < 0.5:
        return (error(547), rng.choice([0.0, error(547)]), 0.0), (-3 * 2.0**600, -4 * 2.0**600, 0.0), 5 * 2.0**600
    cutoff = (2.0 - 2.0**-20) * 2.0**600
    return (error(545), 0.0, 0.0), (-cutoff, 0.0, 0.0), cutoff


def _below_the_word_range(rng):
    """Two points near a cutoff below 2^-960 (decided on the points scaled up), with a component
    both share that may be far too large to scale (1e300), and components down to subnormal."""
    cutoff = math.ldexp(rng.uniform(1.0, 2.0), rng.choice([-961, -1000, -1022, -1060]))
    shared = rng.choice([1e300, -(2.0**-900), 0.0])
    a = [rng.choice([0.0, T, cutoff * rng.uniform(-3, 3)]), shared, rng.choice([0.0, -T, cutoff * rng.uniform(-3, 3)])]
    direction = rng.choice([(1, 0), (0.6, 0.8), (3, 4)])
    stretch = (1.0 + rng.randint(-3, 3) * 2.0**-52) / math.hypot(*direction)
    b = [a[0] + direction[0] * cutoff * stretch, shared, a[2] + direction[1] * cutoff * stretch]
    return tuple(a), tuple(b), cutoff


@pytest.mark.parametrize("make", [_near_the_cutoff, _at_the_word_limits, _around_the_truncation_bound,
                                  _below_the_word_range])
def test_exact_decisions_near_the_cutoff_match_exact_arithmetic(make):
    rng = random.Random(32)
    inside = outside = 0
    for _ in range(3000):
        a, b, cutoff = make(rng)
        want = reference.within_exactly(a, b, cutoff)
        assert bool(zc.neighbor_pairs([a, b], cutoff)) == want, (a, b, cutoff)
        inside += want
        outside += not want
    assert inside > 500 and outside > 500
