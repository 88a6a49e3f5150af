"""Seeded comparisons of every function with the reference model, bit for bit.

ZELNAR_PROPERTY_SCALE scales the number of generated cases (default 1).
"""

import math
import os
import random

import pytest

import _zelnar_core as zc
import reference
from reference import same

SCALE = float(os.environ.get("ZELNAR_PROPERTY_SCALE", "1"))


def cases(count):
    return range(max(1, round(count * SCALE)))
SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e300, 1.7976931348623157e308,
           -1.7976931348623157e308, math.inf, -math.inf, math.nan, 1.0, -1.0, 0.5]


def number(rng):
    kind = rng.random()
    if kind < 0.08:
        return rng.choice(SPECIAL)
    if kind < 0.2:
        return float(rng.randint(-3, 3))
    if kind < 0.3:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-200, 200)
    return rng.uniform(-10, 10)


def point(rng):
    return (number(rng), number(rng), number(rng))


def clean_point(rng, scale=10.0):
    return tuple(rng.uniform(-scale, scale) for _ in range(3))


def point_set(rng):
    """Random sets, some of them planar, collinear, coincident, tiny, huge or non-finite."""
    n = rng.randint(0, 12)
    shape = rng.choice(["random", "clean", "planar", "collinear", "coincident", "tiny", "huge", "grid"])
    if shape == "random":
        return [point(rng) for _ in range(n)]
    if shape == "clean":
        return [clean_point(rng) for _ in range(n)]
    if shape == "planar":
        a, b, c = clean_point(rng), clean_point(rng), clean_point(rng)
        return [tuple(a[k] + s * b[k] + t * c[k] for k in range(3))
                for s, t in ((rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(n))]
    if shape == "collinear":
        a, b = clean_point(rng), clean_point(rng)
        return [tuple(a[k] + t * b[k] for k in range(3)) for t in (rng.randint(-4, 4) for _ in range(n))]
    if shape == "coincident":
        return [clean_point(rng)] * n
    if shape == "tiny":
        return [clean_point(rng, 1e-150) for _ in range(n)]
    if shape == "huge":
        return [clean_point(rng, 1e150) for _ in range(n)]
    return [(float(rng.randint(0, 2)), float(rng.randint(0, 2)), float(rng.randint(-1, 1))) for _ in range(n)]


@pytest.mark.parametrize("seed", range(4))
def test_point_functions_match_model(seed):
    rng = random.Random(seed)
    for _ in cases(10000):
        a, b, c = point(rng), point(rng), point(rng)
        assert same(zc.distance(a, b), reference.distance(a, b)), (a, b)
        assert same(zc.angle(a, b, c), reference.angle(a, b, c)), (a, b, c)
        assert same(zc.point_plane_offset(a, b, c), reference.point_plane_offset(a, b, c)), (a, b, c)
        points = [point(rng) for _ in range(rng.randint(0, 5))]
        assert same(zc.centroid(points), reference.centroid(points)), points


@pytest.mark.parametrize("seed", range(4))
def test_plane_fit_matches_model(seed):
    rng = random.Random(100 + seed)
    for _ in cases(5000):
        points = point_set(rng)
        expected = reference.plane_fit(points)
        assert same(zc.plane_fit(points), expected), points
        assert same(zc.plane_normal(points), expected[0]), points


def cloud(rng, cutoff):
    """Points on and beside cell boundaries, coincident, and, in half of the
    clouds, non-finite and far out (compact clouds and scattered ones are
    binned differently)."""
    n = rng.randint(0, 40) if rng.random() < 0.8 else rng.randint(100, 400)
    span = rng.choice([2, 4, 8])
    wild = rng.random() < 0.5
    points = []
    for _ in range(n):
        p = []
        for _ in range(3):
            kind = rng.random() if wild else rng.uniform(0.0, 0.3) if rng.random() < 0.5 else 0.5
            if kind < 0.3:
                x = rng.randint(-span, span) * cutoff
                for _ in range(rng.randint(0, 2)):
                    x = math.nextafter(x, rng.choice([-math.inf, math.inf]))
            elif kind < 0.35:
                x = rng.choice([math.nan, math.inf, -math.inf])
            elif kind < 0.4:
                x = rng.choice([1.0, -1.0]) * cutoff * rng.choice([2.0**31, 2.0**31 - 0.5, 2.0**33, 1e300])
            else:
                x = rng.uniform(-span, span) * cutoff
            p.append(x)
        points.append(tuple(p))
        if points and rng.random() < 0.1:
            points.append(rng.choice(points))
    return points


@pytest.mark.parametrize("seed", range(4))
def test_neighbor_pairs_match_model_group_by_group(seed):
    rng = random.Random(200 + seed)
    cutoffs = [1.0, 0.7, 3.0, 1e-170, 5e-324, 1e160, 1.7976931348623157e308, math.inf, 0.0, -0.0, -2.0]
    for _ in cases(600):
        cutoff = rng.choice(cutoffs) if rng.random() < 0.5 else rng.uniform(0.1, 5)
        coords = cloud(rng, cutoff if 0 < cutoff < math.inf else 1.0)
        result = zc.neighbor_pairs(coords, cutoff)
        expected = reference.neighbor_groups(coords, cutoff)
        groups = reference.split_groups(result, coords, cutoff)
        assert groups.keys() == expected.keys(), (coords, cutoff)
        for cell, group in groups.items():
            assert same(group, expected[cell]), (coords, cutoff, cell)


@pytest.mark.parametrize("seed", range(4))
def test_is_occluded_matches_model(seed):
    rng = random.Random(300 + seed)
    for _ in cases(5000):
        start = point(rng) if rng.random() < 0.3 else clean_point(rng)
        end = point(rng) if rng.random() < 0.3 else clean_point(rng)
        if rng.random() < 0.05:
            end = start
        points = [point(rng) if rng.random() < 0.2 else clean_point(rng) for _ in range(rng.randint(0, 10))]
        ignore = [rng.randint(-2, 12) for _ in range(rng.randint(0, 4))]
        radius = rng.choice([0.0, -0.0, 1.0, 2.5, -1.0, math.nan, math.inf]) if rng.random() < 0.3 else rng.uniform(0, 8)
        expected = reference.is_occluded(start, end, points, set(ignore), radius)
        assert zc.is_occluded(start, end, points, ignore, radius) is expected, (start, end, points, ignore, radius)
