"""neighbor_pairs on clouds whose cell indices saturate: the same pairs, distances and order as the
literal search of the model, which compares every pair that shares a saturated cell.

Each cloud puts well over a hundred points into one saturated cell, so that the search subdivides it,
and adds partners at the cutoff and a few roundings beyond it, along an axis and along diagonals, so
that pairs which pass only through rounding are among them.
"""

import math
import random
from fractions import Fraction

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _zelnar_core as zc
import hub_clouds
import reference
from reference import same

nan, inf = math.nan, math.inf


def _partners(rng, base, cutoff, count):
    """Points at about the cutoff from points of `base`, a rounding or two inside or beyond it."""
    out = []
    for _ in range(count):
        p = rng.choice(base)
        direction = rng.choice([(1, 0, 0), (0, -1, 0), (0, 0, 1), (1, 1, 0), (1, -1, 1), (0.6, 0.8, 0)])
        length = math.sqrt(sum(d * d for d in direction))
        stretch = 1.0 + rng.choice([-2, -1, 0, 0, 1, 2, 3, 6]) * 2.0**-52
        out.append(tuple(x + d / length * cutoff * stretch for x, d in zip(p, direction)))
    return out


def _cloud(seed, centre, spread, cutoff, n=160, duplicates=20, partners=60):
    rng = random.Random(seed)
    base = [tuple(c + rng.uniform(0, spread) for c in centre) for _ in range(n)]
    base += [rng.choice(base) for _ in range(duplicates)]
    cloud = base + _partners(rng, base, cutoff, partners)
    rng.shuffle(cloud)
    return cloud


def _rounding_cloud(seed, magnitude_exponent, m):
    """A cloud at 2^magnitude_exponent, with cutoff c whose square rounds up to (m'^2 + 1) u^2 (u the
    coordinates' spacing, m' >= m): partners (m' u, u, 0) apart are sqrt(m'^2 + 1) u > c apart, yet
    their squared distance, computed exactly, equals c * c as rounded."""
    u = 2.0 ** (magnitude_exponent - 52)
    while True:
        n = m * m + 1
        c = math.sqrt(n) * u
        if c * c == n * u * u and Fraction(c) ** 2 < n * Fraction(u) ** 2:
            break
        m += 1
    rng = random.Random(seed)
    origin = 2.0**magnitude_exponent
    base = [tuple(origin + rng.randrange(4 * m) * u for _ in range(3)) for _ in range(150)]
    steps = [(m, 1, 0), (1, -m, 0), (0, 1, m), (-m, 0, -1), (m, 0, 0), (m + 1, 0, 0)]
    partners = []
    for p in rng.sample(base, 60):
        step = rng.choice(steps)
        partners.append(tuple(x + k * u for x, k in zip(p, step)))
    return base + partners, c


def _hostile_clouds():
    rng = random.Random(5)
    cases = []
    for tolerance in (1e-9, 1e-11, 1e-13):
        cases.append((f"duplicate hunt, tolerance {tolerance:g}", _cloud(1, (0, 0, 0), 10.0, tolerance), tolerance))
    for magnitude, cutoff in ((1e9, 0.02), (1e12, 3e-3), (1e15, 0.5), (-1e15, 0.125), (1e15, 0.2)):
        # Spacing of the cloud near its cutoff: a few neighbours per point.
        cases.append((f"cloud at {magnitude:g}, cutoff {cutoff:g}",
                      _cloud(2, (magnitude,) * 3, 8 * cutoff, cutoff), cutoff))
    # Far beyond 2^52 cells: consecutive doubles lie more than a cutoff apart.
    cases.append(("coordinates 1e300, cutoff 1e-200",
                  [(1e300 * (1 + k % 3 * 2.0**-52), 1e300, 2e300) for k in range(150)], 1e-200))
    ordinary = [tuple(rng.uniform(0, 3) for _ in range(3)) for _ in range(120)]
    mixed = ordinary + [(nan, 1.0, 1.0)] * 40 + [(inf, 0.5, 0.5), (-inf, 0.5, 0.5), (inf, inf, -inf)] * 30
    rng.shuffle(mixed)
    cases.append(("NaN and infinite coordinates among ordinary points", mixed, 0.5))
    edge = 2147483647.0
    across = [(rng.choice([edge + rng.uniform(-1.5, 0.99), -edge - rng.uniform(0.5, 2.5)]),
               rng.uniform(0, 2), rng.uniform(0, 2)) for _ in range(200)]
    across += [(edge + rng.uniform(1.0, 40.0), rng.uniform(0, 2), rng.uniform(0, 2)) for _ in range(200)]
    cases.append(("both sides of the 2^31 cell wrap", across, 1.0))
    cases.append(("one saturated axis", _cloud(3, (5e12, 0, 0), 4.0, 1.0, n=200), 1.0))
    cases.append(("one saturated axis beside two ordinary ones",
                  [(x, y, z) for x, y, z in _cloud(4, (3e11, 0, 1e11), 3.0, 1.0)], 1.0))
    # Saturated on x and y, ordinary on z: crowded saturated cells side by side.
    side_by_side = [(1e12 + rng.uniform(0, 6), 1e12 + rng.uniform(0, 6), rng.uniform(0, 3)) for _ in range(300)]
    cases.append(("crowded saturated cells side by side", side_by_side, 1.0))
    far_and_near = _cloud(6, (0, 0, 0), 6.0, 0.5, n=150) + _cloud(7, (4e10, 4e10, 0), 6.0, 0.5, n=150)
    cases.append(("saturated and ordinary points in one cloud", far_and_near, 0.5))
    # The cutoff's square overflows or underflows: distances are scaled.
    cases.append(("squared cutoff overflows", _cloud(8, (1e300, -1e300, 1e300), 4e160, 1e160), 1e160))
    cases.append(("squared cutoff underflows", _cloud(9, (1.0, 2.0, 3.0), 4e-170, 1e-170), 1e-170))
    for exponent, m in ((33, 1 << 18), (45, 1 << 20), (-20, 1 << 20)):
        cloud, cutoff = _rounding_cloud(exponent, exponent, m)
        cases.append((f"pairs that pass through rounding at 2^{exponent}", cloud, cutoff))
    cases.append(("subnormal cutoff", [(k * 5e-324, 1.0, 0.0) for k in range(100)] * 2, 5e-324))
    cases.append(("power-of-two cutoff", _cloud(10, (2e10, 2e10, 2e10), 0.25, 2.0**-4), 2.0**-4))
    cases.append(("cutoff just below a power of two",
                  _cloud(11, (2e10, 0, 2e10), 0.25, 0.0625 * (1 - 2.0**-40)), 0.0625 * (1 - 2.0**-40)))
    return cases


CASES = _hostile_clouds()


@pytest.mark.parametrize("coords, cutoff", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_matches_the_literal_search_in_order(coords, cutoff):
    groups = reference.neighbor_groups(coords, cutoff)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    result = zc.neighbor_pairs(coords, cutoff)
    assert same(result, expected)
    assert len(expected) > 20


def test_rounding_pairs_are_among_the_cases():
    # Some pairs of the table pass only through rounding: their exact
    # distance lies above the cutoff.
    beyond = 0
    for _, coords, cutoff in CASES:
        if not math.isfinite(cutoff) or cutoff * cutoff < reference.DBL_MIN or cutoff * cutoff == inf:
            continue
        for i, j, _ in zc.neighbor_pairs(coords, cutoff):
            exact = sum((Fraction(a) - Fraction(b)) ** 2 for a, b in zip(coords[i], coords[j]))
            beyond += exact > Fraction(cutoff) ** 2
    assert beyond > 10


def test_infinite_cutoff_pairs_opposite_infinities():
    # With an infinite cutoff every pair with no NaN difference passes, also
    # two points infinitely far apart on an axis.
    coords = [(0, 0, 0), (inf, 1, 2), (-inf, 1, 2), (inf, 1, 2), (1e308, 0, 0), (nan, 0, 0)]
    groups = reference.neighbor_groups(coords, inf)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(coords, inf), expected)
    assert (1, 2, inf) in expected and (0, 4, 1e308) in expected


def test_many_points_in_one_saturated_cell():
    # Over 8192 points in one saturated cell. The model is too slow for them; within one cell the pairs
    # come by ascending i, then j, each distance is the formula's, and the pairs are cKDTree's.
    rng = np.random.default_rng(8)
    cloud = 1e9 + rng.uniform(0.0, 0.5, size=(12000, 3))
    cutoff = 0.02
    result = zc.neighbor_pairs(cloud, cutoff)
    assert [(i, j) for i, j, _ in result] == sorted((i, j) for i, j, _ in result)
    expected = cKDTree(cloud).query_pairs(cutoff)
    assert {(i, j) for i, j, _ in result} == expected and len(result) == len(expected) > 1000
    points = cloud.tolist()
    for i, j, d in result:
        dx, dy, dz = (points[i][k] - points[j][k] for k in range(3))
        assert same(d, math.sqrt((dx * dx + dy * dy) + dz * dz))


def _lattice(side, spacing=(1.0, 1.0, 1.0)):
    return [(i * spacing[0], j * spacing[1], k * spacing[2]) for i in range(side) for j in range(side)
            for k in range(side)]


def _crowded_cells(seed, cells_y, cells_z, sizes, far=1e12, pairs=1):
    """Cells of a y-z grid of unit cells next to each other, each cell's points spread over x around
    `far` (which saturates with cutoff 1), with a close pair and a partner at about the cutoff."""
    rng = random.Random(seed)
    cloud = []
    for y in range(cells_y):
        for z in range(cells_z):
            cell = [(far + rng.uniform(0, 40), y + rng.random(), z + rng.random())
                    for _ in range(rng.choice(sizes))]
            for p in range(pairs):
                cell.append((cell[p][0] + 0.25, cell[p][1], cell[p][2]))
            cell.append((cell[-1][0], cell[-1][1] + 1 + rng.choice([-1, 0, 1]) * 2.0**-52, cell[-1][2]))
            cloud += cell
    rng.shuffle(cloud)
    return cloud


def _with_random_duplicates(seed, points, share=7):
    rng = random.Random(seed)
    cloud = list(points) + [rng.choice(points) for _ in range(len(points) // share)]
    rng.shuffle(cloud)
    return cloud


def _infinities(seed, count):
    rng = random.Random(seed)
    values = [inf, -inf, inf, -inf, 0.0, 1.5, -2.0, 1e308]
    return [tuple(rng.choice(values) for _ in range(3)) for _ in range(count)]


# Crowded cells of every kind, each small enough for the model: lattices with duplicates (read
# twice, random), a flat lattice that saturates along one axis only, crowded cells side by side
# below, at and above where they are binned again, cells of many sizes, and infinite cutoffs over
# points whose infinities follow every pattern.
CROWDED = [
    ("lattice read twice", _lattice(8) + _lattice(8)[::10], 1e-9),
    ("lattice, random duplicates", _with_random_duplicates(1, _lattice(8)), 1e-9),
    ("flat lattice, random duplicates", _with_random_duplicates(2, _lattice(9, (1.0, 0.02, 0.02)) * 4), 1e-9),
    ("lattice far from the origin", [(x + 1e6, y, z) for x, y, z in _lattice(7)] * 2, 1e-4),
    # Fine keys too wide to pack into two words.
    ("far apart on every axis, tiny cutoff",
     _with_random_duplicates(12, [tuple(random.Random(k).uniform(-1e15, 1e15) for _ in range(3))
                                  for k in range(150)], share=3), 1e-9),
    ("crowded cells of 24 side by side", _crowded_cells(3, 3, 2, [24]), 1.0),
    ("crowded cells of 40 side by side", _crowded_cells(4, 3, 2, [40]), 1.0),
    ("crowded cells of 65, apart", [(x, 3 * y, 3 * z) for x, y, z in _crowded_cells(5, 2, 2, [65])], 1.0),
    ("crowded cells of 20 to 120", _crowded_cells(6, 2, 3, range(20, 121), pairs=3), 1.0),
    # Cells of a few points beside crowded ones: those go through the crowded cells' fine grid.
    ("cells of 2 and 3 among crowded cells of 150", _crowded_cells(19, 3, 2, [2, 3, 150]), 1.0),
    ("crowded cells beside ordinary ones",
     _crowded_cells(7, 2, 2, [50]) + [(random.Random(8).uniform(0, 5), y, 0.5) for y in range(3)], 1.0),
    ("crowded cells across the wrap",
     [(x - 1e12 + 2147483600.0, y, z) for x, y, z in _crowded_cells(9, 2, 1, [70], far=1e12)], 1.0),
    # Home cells next to the bottom of the range, whose neighbours below it saturate: those pairs
    # go through the fine grid, in offset order between the cell's ordinary neighbours.
    ("saturated neighbours beside ordinary ones",
     [(random.Random(k).uniform(0, 2), -2147483646.5 - 2.0 * (k % 2) + random.Random(-k).uniform(-0.4, 0.4),
       random.Random(2 * k).uniform(0, 2)) for k in range(800)], 1.0),
    # Pairs that pass only through rounding between cells two apart are not reported, also where
    # the fine grid finds them: (X, 0.3, 0) and (X, -5e-324, 0) with cutoff 0.3.
    ("cells two apart after rounding, among crowded cells",
     [(1e12 + random.Random(k).uniform(0, 20), 0.3 * (k % 3 - 1) + random.Random(-k).uniform(0, 0.3), 0.1)
      for k in range(200)] + [(1e12 + 30, 0.3, 0.0), (1e12 + 30, -5e-324, 0.0)], 0.3),
    ("infinite cutoff, every pattern of infinities", _infinities(10, 300), inf),
    ("infinite cutoff, many pairs in one cell",
     [(inf, float(k), 0.0) for k in range(150)] + [(-inf, float(k), 0.0) for k in range(150)], inf),
    ("infinite cutoff, one infinite axis", [(inf if k % 3 else -inf, float(k), 0.0) for k in range(200)], inf),
]


@pytest.mark.parametrize("coords, cutoff", [c[1:] for c in CROWDED], ids=[c[0] for c in CROWDED])
def test_crowded_cells_match_the_literal_search_in_order(coords, cutoff):
    groups = reference.neighbor_groups(coords, cutoff)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(coords, cutoff), expected)
    assert len(expected) > 5


def _literal_with_numpy(points, cutoff):
    """The literal search of a finite cloud whose squared cutoff is normal, in order, for clouds
    too large for the model: candidates from cKDTree (a little beyond the cutoff), kept where
    (dx*dx + dy*dy) + dz*dz <= cutoff * cutoff and their cells are neighbours (with the wrap),
    ordered by the lower index's cell, the offset to the other's, then i and j."""
    p = np.asarray(points, dtype=np.float64)
    pairs = cKDTree(p).query_pairs(cutoff * (1 + 1e-9), output_type="ndarray")
    i, j = pairs[:, 0], pairs[:, 1]
    d = p[i] - p[j]
    d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    with np.errstate(invalid="ignore"):
        floors = np.floor(p / cutoff)
    cells = np.where((floors >= -(2.0**31)) & (floors <= 2.0**31 - 1), floors, -(2.0**31)).astype(np.int64)
    step = (cells[j] - cells[i] + 2**31) % 2**32 - 2**31
    keep = (d2 <= cutoff * cutoff) & np.all(np.abs(step) <= 1, axis=1)
    i, j, d2, step = i[keep], j[keep], d2[keep], step[keep]
    slot = (step[:, 0] + 1) * 9 + (step[:, 1] + 1) * 3 + (step[:, 2] + 1)
    home = cells[i]
    order = np.lexsort((j, i, slot, home[:, 2], home[:, 1], home[:, 0]))
    return [(int(a), int(b), math.sqrt(c)) for a, b, c in zip(i[order], j[order], d2[order])]


@pytest.mark.parametrize("grid, sizes", [((24, 24), [65]), ((14, 12), [200]), ((14, 12), range(65, 1001))],
                         ids=["65", "200", "65 to 1000"])
def test_many_crowded_cells_in_several_batches(grid, sizes):
    # Over 2^15 points in crowded saturated cells side by side: they are binned again in several
    # batches, each with the cells next to it; the result is the literal search's, in order.
    cloud = _crowded_cells(11, *grid, sizes, pairs=2)
    assert len(cloud) > 2**15
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 1000


def test_groups_of_crowded_cells_apart_are_binned_in_batches():
    # Crowded saturated cells with no neighbour (each a group of its own, binned together with
    # others until a batch is full), one of over 8192 points (a batch of its own, sorted by digits),
    # and homes beside the bottom of the range whose neighbours saturate (points of one role only),
    # all indices interleaved: the result is the literal search's, in order.
    rng = random.Random(21)
    apart = [(x, 3 * y, 3 * z) for x, y, z in _crowded_cells(22, 8, 8, [60, 90, 130], pairs=2)]
    large = [(1e12 + rng.uniform(0, 4000), 40 + rng.random(), rng.random()) for _ in range(9000)]
    edge = [(50 + rng.uniform(0, 2), -2147483646.5 - 2.0 * (k % 2) + rng.uniform(-0.4, 0.4), rng.uniform(0, 2))
            for k in range(800)]
    cloud = apart + large + edge
    rng.shuffle(cloud)
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 1000


def _lone_cells_apart(seed):
    """64 saturated cells of 60 points, each spread 40 along x, three cells apart on y and z."""
    rng = random.Random(seed)
    cloud = [(1e12 + rng.uniform(0, 40), 3 * y + rng.random(), 3 * z + rng.random())
             for y in range(8) for z in range(8) for _ in range(60)]
    rng.shuffle(cloud)
    return cloud


def _cells_beside_a_long_cell(seed):
    """Crowded cells, some with neighbours that keep the plain scan, and a cell 4000 long."""
    rng = random.Random(seed)
    apart = [(x, 3 * y, 3 * z) for x, y, z in _crowded_cells(seed + 1, 8, 8, [60, 90, 130], pairs=2)]
    cloud = apart + [(1e12 + rng.uniform(0, 4000), 40 + rng.random(), rng.random()) for _ in range(1500)]
    rng.shuffle(cloud)
    return cloud


def _two_long_cells_side_by_side(seed):
    """Two saturated cells of 5000 points each, 8000 long, neighbours on y."""
    rng = random.Random(seed)
    cloud = [(1e12 + rng.uniform(0, 8000), y + rng.random(), rng.random()) for y in range(2) for _ in range(5000)]
    rng.shuffle(cloud)
    return cloud


@pytest.mark.parametrize("cloud", [_lone_cells_apart(4), _cells_beside_a_long_cell(21), _two_long_cells_side_by_side(7)],
                         ids=["few points, home and neighbour", "few points, of one role", "many points"])
def test_a_batch_of_cells_apart_is_sorted_cell_by_cell(cloud):
    # Batches in cells that lie apart (no fine cell holds points of two), whose fine keys do not fit
    # a compact box: handed to the sort cell by cell, not by index, and sorted by digits, also where
    # fewer than 8192 points have short keys. The result is the literal search's, in order.
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 1000


def test_a_dense_saturated_cell_holds_its_many_pairs_until_scanned():
    # 6000 points in one saturated cell, some 80 pairs a point: the fine grid holds some 470,000
    # pairs (more than its first blocks of memory hold, in thousands of growing lists) before it
    # hands them on. The result is the literal search's, in order.
    rng = np.random.default_rng(31)
    cloud = np.column_stack([1e12 + rng.uniform(0, 60, 6000), rng.uniform(0, 1, 6000), rng.uniform(0, 1, 6000)])
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 400_000


def _in_index_order_along_x(cells, size, length, spacing=None):
    """Saturated cells of `size` points, three apart on y, each with its points in index order along
    x (over `length`, or `spacing` apart): every pair's j lies less than `size` after its i."""
    rng = random.Random(size)
    return [(1e12 + (k * spacing if spacing else rng.uniform(0, length)), 3 * c + rng.random(), rng.random())
            for c in range(cells) for k in range(size)]


@pytest.mark.parametrize("cloud", [_in_index_order_along_x(1, 60, 0, spacing=0.3),
                                   _in_index_order_along_x(40, 49, 12)],
                         ids=["key and j - i in 8 bits", "key and j - i in 16 bits"])
def test_pairs_whose_j_lie_close_to_i_are_sorted_with_their_key(cloud):
    # Where the rest of a key and j - i fit 16 bits together, they are sorted by digits as one key,
    # in one pass or two: the result is the literal search's, in order.
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 100


def test_crowded_cell_whose_indices_spread_over_the_cloud():
    # A crowded saturated cell of 3000 points, each tenth point of the cloud; the others ordinary
    # and far apart: the cell's pairs are put in order with its indices spread over 30,000.
    rng = random.Random(13)
    cloud = [(1e12 + rng.uniform(0, 300), rng.uniform(0, 1), rng.uniform(0, 1)) if k % 10 == 0 else
             (rng.uniform(0, 1e4), rng.uniform(0, 1e4), rng.uniform(0, 1e4)) for k in range(30_000)]
    result = zc.neighbor_pairs(cloud, 1.0)
    assert same(result, _literal_with_numpy(cloud, 1.0))
    assert len(result) > 1000


def _hub_cases():
    """Crowded saturated cells beside neighbours of every kind, small enough for the model."""
    line, corner = ("far", 1, 1), ("far", "far", "far")
    return [
        ("hub beside 8 saturated cells", hub_clouds.hub_cloud(1, 300, line, hub_clouds.saturated_neighbours(line, 40), 60.0)),
        ("hub saturated on every axis beside 18 cells",
         hub_clouds.hub_cloud(2, 300, corner, hub_clouds.saturated_neighbours(corner, 20), 60.0)),
        ("hub beside 26 cells of 24", hub_clouds.hub_cloud(3, 300, line, hub_clouds.all_neighbours(24), 60.0)),
        ("hub beside 26 cells of 1", hub_clouds.hub_cloud(4, 300, line, hub_clouds.all_neighbours(1), 20.0)),
        ("hub beside cells of 1 to 26 points",
         hub_clouds.hub_cloud(5, 200, line, {o: k + 1 for k, o in enumerate(hub_clouds.OFFSETS)}, 30.0)),
        ("slab", hub_clouds.slab(6, 700, 64.0)),
    ]


HUBS = _hub_cases()


@pytest.mark.parametrize("cloud", [c[1] for c in HUBS], ids=[c[0] for c in HUBS])
def test_hubs_match_the_literal_search_in_order(cloud):
    coords = [tuple(p) for p in cloud.tolist()]
    groups = reference.neighbor_groups(coords, 1.0)
    expected = [pair for home in sorted(groups) for pair in groups[home]]
    assert same(zc.neighbor_pairs(coords, 1.0), expected)
    assert len(expected) > 20
