"""Coordinates drawn from infinities, signed zeros and NaN, bit for bit against the model."""

import itertools
import math
import random

import _zelnar_core as zc
import reference
from reference import same

VALUES = [-math.inf, -10.5, -0.0, 0.0, 10.5, math.inf, math.nan]


def test_distance_every_combination():
    points = list(itertools.product(VALUES, repeat=3))
    for a in points:
        for b in points:
            assert same(zc.distance(a, b), reference.distance(a, b)), (a, b)


def test_angle_and_point_plane_offset_sampled():
    rng = random.Random(6)
    for _ in range(100_000):
        a, b, c = (tuple(rng.choice(VALUES) for _ in range(3)) for _ in range(3))
        assert same(zc.angle(a, b, c), reference.angle(a, b, c)), (a, b, c)
        assert same(zc.point_plane_offset(a, b, c), reference.point_plane_offset(a, b, c)), (a, b, c)
