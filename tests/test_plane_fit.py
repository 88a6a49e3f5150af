"""plane_fit and plane_normal: fixed cases, fallbacks, scale invariance, an SVD cross-check."""

import math
import random

import numpy as np
import pytest

import _zelnar_core as zc
import reference
from reference import same

nan, inf = math.nan, math.inf
Z = (0.0, 0.0, 1.0)
CUBE_CORNER = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TRIANGLE = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]


def scaled(points, s):
    return [tuple(x * s for x in p) for p in points]


EXACT = [
    ("empty", [], (Z, 0.0)),
    ("one point", [(1, 2, 3)], (Z, 0.0)),
    ("two points", [(1, 2, 3), (4, 5, 6)], (Z, 0.0)),
    ("square at z = 1", [(0, 0, 1), (1, 0, 1), (0, 1, 1), (1, 1, 1)], (Z, 0.0)),
    ("collinear on x", [(0, 0, 0), (1, 0, 0), (2, 0, 0)], (Z, 0.0)),
    ("collinear diagonal", [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)], (Z, 0.0)),
    ("coincident", [(1, 1, 1)] * 3, (Z, 0.0)),
    ("coincident four", [(3, 3, 3)] * 4, (Z, 0.0)),
    ("octahedron, first triangle's normal", [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)],
     ((0.0, 0.0, -1.0), 0.0)),
    ("NaN in a later point", TRIANGLE + [(nan, 0, 0)], (Z, 0.0)),
    ("inf in a later point", TRIANGLE + [(inf, 0, 0)], (Z, 0.0)),
    ("NaN in the first point", [(nan, 0, 0), (1, 0, 0), (0, 1, 0)], ((nan, nan, nan), 0.0)),
]


@pytest.mark.parametrize("points, expected", [c[1:] for c in EXACT], ids=[c[0] for c in EXACT])
def test_exact_results(points, expected):
    assert same(zc.plane_fit(points), expected)
    assert same(zc.plane_normal(points), expected[0])


@pytest.mark.parametrize(
    "points, normal, rms",
    [
        (TRIANGLE, (-0.0, -0.0, 1.0), None),
        ([(0, 0, 0), (0, 1, 0), (1, 0, 0)], (-0.0, -0.0, 1.0), None),
        ([(0, 0, 0), (0, 1, 0), (0, 0, 1)], (1.0, -0.0, -0.0), None),
        ([(0, 0, 0), (0, 1e-5, 0), (1e-5, 0, 0)], (-0.0, -0.0, 1.0), None),
        (scaled(TRIANGLE, 2e-3), (-0.0, -0.0, 1.0), None),
        (scaled(TRIANGLE, 1e-3), (-0.0, -0.0, 1.0), None),
    ],
    ids=["triangle", "triangle reversed", "triangle in x = 0", "tiny triangle", "triangle x 2e-3", "triangle x 1e-3"],
)
def test_triangles_take_the_normal_path_at_every_scale(points, normal, rms):
    got_normal, got_rms = zc.plane_fit(points)
    assert same(got_normal, normal)
    extent = max(abs(x) for p in points for x in p)
    assert 0.0 <= got_rms < 1e-7 * extent


@pytest.mark.parametrize(
    "points, normal, rms",
    [
        (CUBE_CORNER, (1 / math.sqrt(3),) * 3, 0.25),
        (scaled(CUBE_CORNER, 1e-3), (1 / math.sqrt(3),) * 3, 2.5e-4),
        ([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 1)], (0.454401349042, 0.454401349042, -0.766184591321), 0.198071747848),
    ],
    ids=["cube corner", "cube corner x 1e-3", "sign rule looks at x first"],
)
def test_non_planar_sets(points, normal, rms):
    got_normal, got_rms = zc.plane_fit(points)
    assert got_normal == pytest.approx(normal, abs=1e-11)
    assert got_rms == pytest.approx(rms, rel=1e-11)


def test_nearly_collinear_points_normalise_a_short_cross_product():
    points = [(0.1, 0.7, 1.3), (0.2, 1.4, 2.6), (0.30000000000000004, 2.1, 3.9000000000000004)]
    normal, rms = zc.plane_fit(points)
    assert normal == pytest.approx((0.997714282760, -0.032036696397, -0.059496723108), abs=1e-11)
    assert rms == 0.0


SHAPES = {
    "cube corner": CUBE_CORNER,
    "skew quad": [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 1)],
    "wavy sheet": [(x, y, 0.1 * math.sin(x + 2 * y)) for x in range(4) for y in range(3)],
    "ring": [(math.cos(a), math.sin(a), 0.25 * math.cos(3 * a)) for a in (k * 0.7 for k in range(9))],
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("power", [-1000, -600, -140, -30, -10, -1, 1, 10, 30, 130, 520, 1000])
def test_power_of_two_scaling_keeps_normal_and_scales_rms(shape, power):
    points = SHAPES[shape]
    normal, rms = zc.plane_fit(points)
    s = 2.0**power
    scaled_normal, scaled_rms = zc.plane_fit(scaled(points, s))
    assert same(scaled_normal, normal)
    assert same(scaled_rms, rms * s)


@pytest.mark.parametrize("magnitude", [1e-300, 1e-160, 1e-41, 1e39, 1e155, 1e300, 4e307])
def test_extreme_magnitudes_give_a_unit_normal_and_a_finite_rms(magnitude):
    # Fourth powers of such coordinates over- or underflow unless the fit
    # scales them into range first.
    normal, rms = zc.plane_fit(scaled(SHAPES["skew quad"], magnitude))
    assert math.fsum(x * x for x in normal) == pytest.approx(1.0, abs=1e-15)
    assert math.isfinite(rms) and rms > 0.0
    reference_normal, reference_rms = zc.plane_fit(SHAPES["skew quad"])
    assert normal == pytest.approx(reference_normal, abs=1e-15)
    assert rms == pytest.approx(reference_rms * magnitude, rel=1e-14)


@pytest.mark.parametrize("points", [
    # Collinear at the level of the threshold, spread near the top of the range.
    [(-1e308, -1e308, 0.0), (1e308, 1e308, 0.0), (0.0, 0.0, 0.0)],
    # A tiny set far from the origin, scaled up for the fit: its points scaled alike would overflow.
    [(1e300, 0.0, 0.0), (1e300, 1e-300, 2e-300), (1e300, 2e-300, 4e-300)],
    [(-1e300, 0.0, 0.0), (-1e300, 0.0, 0.0), (-1e300, 0.0, 5e-324)],
    [(1e300, 0.0, 0.0), (1e300, 1e-300, 2e-300), (1e300, 2e-300, 4.000000000000001e-300), (1e300, 0.0, 0.0)],
    [(1.5e308, 1.0, 0.0), (-1.5e308, 0.0, 0.0), (0.0, 0.5, 0.0)],
], ids=["near the top", "far collinear", "far coincident", "far nearly collinear", "sides beyond the range"])
def test_fallback_triangle_far_from_the_origin_does_not_overflow(points):
    normal, rms = zc.plane_fit(points)
    assert rms == 0.0 and all(math.isfinite(x) for x in normal)
    assert same((normal, rms), reference.plane_fit(points))


def test_agrees_with_svd_on_random_sets():
    rng = random.Random(20261215)
    for _ in range(200):
        n = rng.randint(4, 40)
        spread = [rng.uniform(0.5, 3), rng.uniform(0.5, 3), rng.uniform(0.05, 0.4)]
        points = [tuple(rng.gauss(0, s) for s in spread) for _ in range(n)]
        rotation, _ = np.linalg.qr(np.array([[rng.gauss(0, 1) for _ in range(3)] for _ in range(3)]))
        shift = np.array([rng.uniform(-5, 5) for _ in range(3)])
        points = [tuple(float(x) for x in rotation @ p + shift) for p in points]

        normal, rms = zc.plane_fit(points)
        centred = np.array(points) - np.mean(points, axis=0)
        _, singular, vt = np.linalg.svd(centred)
        expected = vt[2]
        assert min(np.abs(np.array(normal) - expected).max(), np.abs(np.array(normal) + expected).max()) < 1e-9
        assert rms == pytest.approx(singular[2] / math.sqrt(n), rel=1e-9)


def test_reference_model_agrees_on_fixed_cases():
    for _, points, _ in EXACT:
        assert same(zc.plane_fit(points), reference.plane_fit(points))


def test_spread_equal_in_every_direction_up_to_a_subnormal():
    # The off-diagonal sums are not all zero, but the spread of the eigenvalues underflows to zero:
    # the smallest eigenvalue is the mean of the diagonal, and no direction stands out.
    points = [(1, 1.1e-162, 0), (-1, -1.1e-162, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    assert same(zc.plane_fit(points), reference.plane_fit(points))
    assert zc.plane_fit(points)[1] == 0.0
