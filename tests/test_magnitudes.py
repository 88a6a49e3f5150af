"""Point geometry and the plane fit at every magnitude, from 2^-1074 to 2^1023.

Inputs are small integers times 2^k, which are exact at every k; scaling by a power of two is exact,
so the result at 2^k is the result at 2^0 scaled, bit for bit, wherever it is a normal double. The
exception is point_plane_offset outside the range where its formula runs: there it takes the
in-plane part from point - center alone, so it is as accurate as at 2^0 but not the same bits.
"""

import math
import random
from fractions import Fraction

import pytest

import _zelnar_core as zc
import reference
from reference import same

DBL_MIN = reference.DBL_MIN


def scale(v, k):
    return tuple(math.ldexp(x, k) for x in v)


def normal(x):
    return math.isfinite(x) and abs(x) >= DBL_MIN


# Exponents across the whole range, denser where the plain formulas leave it.
EXPONENTS = [-1071, -1060, -1030, -1000, -900, -760, -600, -520, -500, -480, -300, -1, 0, 1, 300, 480,
             500, 520, 600, 760, 900, 1000, 1010, 1018]

BASES = {
    "distance": [((3, -1, 2), (-1, 2, 2)), ((1, 2, 2), (0, 0, 0)), ((1, 1, 1), (0, 0, 0)), ((5, 0, -3), (-2, 4, 1))],
    "point_plane_offset": [((3, 4, 5), (1, -1, 2), (1, 2, 2)), ((0, 0, 7), (0, 0, 0), (0, 0, 1)),
                           ((2, -3, 1), (1, 1, 1), (3, 0, -1))],
}


def check_scaled_offset(p, c, n, k, m):
    """The offset of point and centre scaled by 2^k, normal by 2^m: the model's bits; where the
    formula runs in range, the bits at 2^0 scaled; elsewhere within a few units in the last place
    of the exact result, times how far the in-plane part lies below point - center when the normal
    is not along an axis."""
    sp, sc, sn = scale(p, k), scale(c, k), scale(n, m)
    result = zc.point_plane_offset(sp, sc, sn)
    assert same(result, reference.point_plane_offset(sp, sc, sn)), (p, c, n, k, m)
    truth = true_offset(p, c, n)
    if truth == 0 or not normal(math.ldexp(math.sqrt(truth), k)):
        return
    if reference.tame(reference.norm(sn)) and reference.tame(reference.largest_magnitude(reference.sub(sp, sc))):
        assert same(result, math.ldexp(reference.point_plane_offset(p, c, n), k)), (p, c, n, k, m)
    else:
        along_axis = sum(x != 0 for x in n) == 1
        spread = 1 if along_axis else max(1, math.ceil(reference.distance(p, c) / math.sqrt(truth)))
        assert within_ulps(math.ldexp(result, -k), truth, 4 * spread), (p, c, n, k, m)


@pytest.mark.parametrize("k", EXPONENTS)
def test_distance_and_offset_scale_with_their_input(k):
    for a, b in BASES["distance"]:
        expected = math.ldexp(reference.distance(a, b), k)
        result = zc.distance(scale(a, k), scale(b, k))
        assert same(result, reference.distance(scale(a, k), scale(b, k)))
        if normal(expected):
            assert same(result, expected), (a, b, k)
    for p, c, n in BASES["point_plane_offset"]:
        for m in (min(-k, 1019), 0, k // 2):
            check_scaled_offset(p, c, n, k, m)


@pytest.mark.parametrize("k", EXPONENTS)
def test_angle_does_not_depend_on_the_rays_lengths(k):
    for a, c in [((2, 1, 0), (1, 3, 1)), ((1, 0, 0), (0, 1, 0)), ((1, 1, 0), (1, 0, 0)), ((3, -2, 5), (-1, 4, 2))]:
        expected = reference.angle(a, (0, 0, 0), c)
        for m in (k, 0, -k // 2):
            assert same(zc.angle(scale(a, k), (0, 0, 0), scale(c, m)), expected), (a, c, k, m)


@pytest.mark.parametrize("k", EXPONENTS)
def test_centroid_scales_with_its_points(k):
    points = [(1, 2, 3), (3, -4, 5), (2, 2, -1), (7, 7, 7), (-5, 1, 3)]
    expected = tuple(math.ldexp(x, k) for x in reference.centroid(points))
    result = zc.centroid([scale(p, k) for p in points])
    assert same(result, reference.centroid([scale(p, k) for p in points]))
    for got, want in zip(result, expected):
        if normal(want):
            assert same(got, want), k


CASES = [
    # (call, exact result) where the plain formulas overflow or underflow.
    (lambda: zc.distance((0, 0, 0), (3e-200, 4e-200, 0)), 5e-200),
    (lambda: zc.distance((0, 0, 0), (1e200, 1e200, 0)), math.dist((0, 0, 0), (1e200, 1e200, 0))),
    (lambda: zc.distance((5e-324, 0, 0), (0, 0, 0)), 5e-324),
    (lambda: zc.distance((1.5e308, 0, 0), (-1.5e308, 0, 0)), math.inf),
    (lambda: zc.angle((1e-170, 0, 0), (0, 0, 0), (0, 1e-170, 0)), 90.0),
    (lambda: zc.angle((2.0**530, 2.0**530, 0), (0, 0, 0), (2.0**530, 0, 0)),
     reference.angle((1, 1, 0), (0, 0, 0), (1, 0, 0))),
    (lambda: zc.angle((2.0**-530, 2.0**-530, 0), (0, 0, 0), (2.0**-530, 0, 0)),
     reference.angle((1, 1, 0), (0, 0, 0), (1, 0, 0))),
    (lambda: zc.angle((5e-324, 0, 0), (0, 0, 0), (-1e308, 0, 0)), 180.0),
    (lambda: zc.centroid([(1.7e308, 1, -1e308), (1.7e308, 1, -1e308)]), (1.7e308, 1.0, -1e308)),
    (lambda: zc.centroid([(1e308, 0, 0), (1e308, 0, 0), (-1e308, 0, 0)]), (1e308 / 3, 0.0, 0.0)),
    (lambda: zc.point_plane_offset((3 * 2.0**-700, 4 * 2.0**-700, 5), (0, 0, 0), (0, 0, 2)), 5 * 2.0**-700),
    (lambda: zc.point_plane_offset((3 * 2.0**700, 4 * 2.0**700, 1), (0, 0, 0), (0, 0, 2.0**-1000)), 5 * 2.0**700),
    (lambda: zc.point_plane_offset((1.5e308, 0, 1), (-1.5e308, 0, 0), (0, 0, 1e300)), math.inf),
]


@pytest.mark.parametrize("call, expected", CASES, ids=[str(k) for k in range(len(CASES))])
def test_results_the_plain_formulas_lose(call, expected):
    assert same(call(), expected)


# Before, these gave 0.0 (a zero-length ray), 0.0 and 44.9926 (products that over- or underflow).
@pytest.mark.parametrize("scale_", [1e-170, 1e160, 1e-160, 1e300, 1e-300])
def test_angles_from_the_field(scale_):
    a, c = (scale_, scale_, 0), (scale_, 0, 0)
    assert same(zc.angle(a, (0, 0, 0), c), reference.angle(a, (0, 0, 0), c))
    assert zc.angle(a, (0, 0, 0), c) == pytest.approx(45.0, rel=1e-15)
    assert zc.angle((scale_, 0, 0), (0, 0, 0), (0, scale_, 0)) == 90.0


def test_zero_length_fallback_only_for_a_zero_ray():
    assert zc.angle((5e-324, 0, 0), (0, 0, 0), (0, 5e-324, 0)) == 90.0
    assert zc.angle((0, 0, 0), (0, 0, 0), (0, 5e-324, 0)) == 0.0


def test_equivariance_over_the_whole_exponent_range():
    rng = random.Random(20)
    for _ in range(400):
        small = [tuple(rng.randint(-9, 9) for _ in range(3)) for _ in range(4)]
        k, m = rng.randint(-1070, 1019), rng.randint(-1070, 1019)
        a, b, c, n = small
        want = math.ldexp(reference.distance(a, b), k)
        if normal(want):
            assert same(zc.distance(scale(a, k), scale(b, k)), want), (a, b, k)
        assert same(zc.angle(scale(a, k), (0, 0, 0), scale(c, m)), reference.angle(a, (0, 0, 0), c)), (a, c, k, m)
        for got, want in zip(zc.centroid([scale(p, k) for p in small]), reference.centroid(small)):
            if normal(math.ldexp(want, k)):
                assert same(got, math.ldexp(want, k)), (small, k)
        check_scaled_offset(a, b, n, k, m)


# A plane through the origin with normal (1, 1, 1) / sqrt(3), and one with no direction that stands out.
PLANE = [(1.5, -1.5, 0), (0, 1.5, -1.5), (-1.5, 0, 1.5), (0.75, 0.75, -1.5), (0.25, -0.5, 0.25)]


@pytest.mark.parametrize("k", [-1000, -520, 0, 520, 1000, 1023])
def test_plane_fit_scales_with_its_points(k):
    normal_, rms = reference.plane_fit(PLANE)
    result = zc.plane_fit([scale(p, k) for p in PLANE])
    assert same(result[0], normal_)
    if normal(math.ldexp(rms, k)):
        assert same(result[1], math.ldexp(rms, k))


def test_plane_fit_next_to_the_largest_double():
    # Centring these points overflows although their centroid is finite.
    points = [(1.7e308, 0, 0), (-1.7e308, 0, 0), (1.7e308, 1, 0), (0, 0, 1)]
    (nx, ny, nz), rms = zc.plane_fit(points)
    assert math.isclose(math.sqrt(nx * nx + ny * ny + nz * nz), 1.0) and rms == 0.0
    huge = [scale(p, 1023) for p in PLANE]
    assert any(abs(p[0] - q[0]) == math.inf for p in huge for q in huge)
    assert same(zc.plane_fit(huge), (reference.plane_fit(PLANE)[0], math.ldexp(reference.plane_fit(PLANE)[1], 1023)))


# Mixed magnitudes, against the truth computed exactly with fractions (not against the module's own
# scaled output): huge coordinates that point and centre share beside a tiny difference, tiny
# components beside huge ones, differences and rays that overflow, subnormal and huge normals.
M = 1.7976931348623157e308


def true_offset(point, center, normal):
    """The square of the exact in-plane length: |d|^2 - (d . n)^2 / |n|^2, d = point - center."""
    d = [Fraction(p) - Fraction(c) for p, c in zip(point, center)]
    n = [Fraction(x) for x in normal]
    nn = sum(x * x for x in n)
    dd = sum(x * x for x in d)
    return dd if nn == 0 else dd - sum(a * b for a, b in zip(d, n)) ** 2 / nn


def within_ulps(result, true_square, ulps):
    """Whether result lies within `ulps` units in the last place of sqrt(true_square)."""
    eps = Fraction(ulps, 2**52)
    r = Fraction(result)
    return r * r <= true_square * (1 + eps) ** 2 and true_square <= (r * (1 + eps)) ** 2


OFFSETS = [
    ("huge shared coordinate, tiny difference", (1e-300, 1e308, 0), (0, 1e308, 0), (0, 0, 1)),
    ("huge shared coordinate, tilted normal", (1e308, 1e-300, 0), (1e308, 0, 1e-300), (0, 1, 1)),
    ("tiny in-plane part beside a huge height", (1e300, 1e-100, 0), (0, 0, 0), (1, 0, 0)),
    ("subnormal normal", (9.722207392711365e302, 0, 2.141864186175e-312),
     (2.021740713338647e-307, -2.6849933979775378e-73, -1.3905638299235308e-58), (2.06655871106e-313, 0, 0)),
    ("subnormal tilted normal", (3, 4, 12), (0, 0, 0), (5e-324, 5e-324, 0)),
    ("huge normal", (1, 0, 0), (0, 0, 0), (1e308, 1e308, 0)),
    ("difference overflows, tiny in-plane part", (1.5e308, 1e-300, 0), (-1.5e308, 0, 0), (1, 0, 0)),
    ("difference overflows along the normal", (M, 5, 0), (-M, 0, 0), (1, 0, 0)),
    ("difference overflows, tilted normal", (0.6 * M, 0, 3), (-0.6 * M, 0, 0), (1, 1, 0)),
    ("tiny difference beside coordinates near 1", (1 + 2**-52, 1, 1), (1, 1, 1), (0, 0, 1)),
    ("tiny difference, tiny normal", (3e-200, 4e-200, 5e-200), (0, 0, 0), (0, 0, 1e-310)),
    # A huge normal along an axis, and a centre whose component along it is lost in the point's:
    # projecting the point itself brought that component back whole (663004782.6091228 and
    # 276130.3928947486).
    ("huge axis normal, huge height", (76008426.12743717, 0.0, -6.7022001596388745e+302),
     (0.0, -341.6641661951057, 658633479.9568598), (0.0, 0.0, 3.349762650300683e+300)),
    ("huge axis normal, height in range", (0.0, -6.937432489183876e-10, 2.4709135029078545e+109),
     (-8.417868784862919e-303, 2.06211428697e-313, 276130.3928947486), (0.0, 0.0, -2.2952652699585865e+253)),
    ("tiny axis normal, centre far along it", (3, 4, 1e200), (0, 0, -1e17), (0, 0, 1e-310)),
]


@pytest.mark.parametrize("point, center, normal", [c[1:] for c in OFFSETS], ids=[c[0] for c in OFFSETS])
def test_offset_at_mixed_magnitudes(point, center, normal):
    result = zc.point_plane_offset(point, center, normal)
    assert result == reference.point_plane_offset(point, center, normal)
    assert within_ulps(result, true_offset(point, center, normal), 2), result


def true_angle(a, b, c):
    """Degrees from the exact squared cosine and sine (fractions), by atan2, which is well
    conditioned at every angle."""
    u = [Fraction(x) - Fraction(y) for x, y in zip(a, b)]
    v = [Fraction(x) - Fraction(y) for x, y in zip(c, b)]
    dot = sum(x * y for x, y in zip(u, v))
    cross2 = (u[1] * v[2] - u[2] * v[1]) ** 2 + (u[2] * v[0] - u[0] * v[2]) ** 2 + (u[0] * v[1] - u[1] * v[0]) ** 2
    norms2 = sum(x * x for x in u) * sum(x * x for x in v)
    cosine = math.sqrt(float(dot * dot / norms2)) * (1 if dot >= 0 else -1)
    return math.degrees(math.atan2(math.sqrt(float(cross2 / norms2)), cosine))


ANGLES = [
    ("one ray overflows", (1e308, 0, 0), (-1e308, 0, 0), (-1e308, 1, 0), 90.0),
    ("both rays overflow", (M, M, 0), (-M, -M, 0), (M, -M, 0), 45.0),
    ("rays overflow, opposite", (M, 0, 0), (0, 0, 0), (-M, 0, 0), 180.0),
    ("lengths overflow", (M, M, 0), (0, 0, 0), (M, 0, M), 60.0),
    ("tiny ray beside a huge one", (1e-300, 0, 0), (0, 0, 0), (1e300, 1e300, 0), 45.0),
    ("tiny component beside a huge one", (1e300, 1e-300, 0), (0, 0, 0), (0, 1, 0), None),
    ("huge shared vertex", (1e308, 1e308 + 2**972, 0), (1e308, 1e308, 0), (1e308 + 2**972, 1e308, 0), 90.0),
    ("subnormal rays", (5e-324, 5e-324, 0), (0, 0, 0), (0, 1e-323, 1e-323), 60.0),
]


@pytest.mark.parametrize("a, b, c, exact", [c[1:] for c in ANGLES], ids=[c[0] for c in ANGLES])
def test_angle_at_mixed_magnitudes(a, b, c, exact):
    result = zc.angle(a, b, c)
    assert same(result, reference.angle(a, b, c))
    assert result == pytest.approx(true_angle(a, b, c), rel=4e-15, abs=1e-13)
    if exact is not None:
        assert result == pytest.approx(exact, rel=4e-15)


def test_plane_fit_of_a_subnormal_set_scales_with_it():
    # The centroid of the set scaled by 2^-1070 is subnormal; the fit still equals the fit at 2^0.
    points = [(1, 2, 1), (1, 2, 1), (1, 2, 0), (2, 0, 1), (2, 0, 0)]
    normal_, rms = reference.plane_fit(points)
    assert max(abs(x - y) for x, y in zip(normal_, (2 / 5**0.5, 1 / 5**0.5, 0))) < 1e-15
    for k in (-1030, -1050, -1070):
        result = zc.plane_fit([scale(p, k) for p in points])
        assert same(result[0], normal_), k
        assert same(result[1], math.ldexp(rms, k)), k
