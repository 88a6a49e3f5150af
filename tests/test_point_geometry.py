"""distance, angle, centroid and point_plane_offset: exact results and fallbacks."""

import math

import pytest

import _zelnar_core as zc
from reference import same

nan, inf = math.nan, math.inf

CASES = [
    # (function, arguments, exact result)
    ("distance", ((1, 2, 3), (4, 6, 3)), 5.0),
    ("distance", ((1.5, -2, 7), (1.5, -2, 7)), 0.0),
    ("distance", ((nan, 0, 0), (0, 0, 0)), nan),
    ("distance", ((inf, 0, 0), (inf, 0, 0)), nan),
    ("distance", ((inf, 0, 0), (0, 0, 0)), inf),
    ("distance", ((1e200, 0, 0), (-1e200, 0, 0)), 2e200),
    ("distance", ((1.5e308, 0, 0), (-1.5e308, 0, 0)), inf),  # the true distance is beyond the largest double
    # Fused products would round (x*x + y*y) + z*z differently here.
    ("distance", ((0, 0, 0), (float.fromhex("0x1.77dd1572470acp+0"), float.fromhex("0x1.2a13af6e3d25ep+1"),
                              float.fromhex("0x1.3c0ff4ed73904p+1"))), float.fromhex("0x1.d95a831f2f415p+1")),
    ("angle", ((1, 0, 0), (0, 0, 0), (0, 1, 0)), 90.0),
    ("angle", ((1, 0, 0), (0, 0, 0), (-1, 0, 0)), 180.0),
    ("angle", ((2, 0, 0), (1, 0, 0), (1, 1, 0)), 90.0),
    ("angle", ((1, 1, 1), (0, 0, 0), (2, 2, 2)), 0.0),  # cosine rounds to 1.0000000000000002
    ("angle", ((3, 3, 3), (3, 3, 3), (1, 2, 3)), 0.0),
    ("angle", ((1, 2, 3), (3, 3, 3), (3, 3, 3)), 0.0),
    ("angle", ((nan, 0, 0), (0, 0, 0), (1, 0, 0)), 0.0),
    ("angle", ((1, 0, 0), (0, nan, 0), (1, 1, 0)), 0.0),
    ("angle", ((inf, 0, 0), (0, 0, 0), (1, 0, 0)), 0.0),
    # (acos(m) * 180) / pi; acos(m) * (180 / pi) gives 84.28940686250036.
    ("angle", ((1, 0, 0), (0, 0, 0), (0.1, 1, 0)), 84.28940686250034),
    ("centroid", ([],), (0.0, 0.0, 0.0)),
    ("centroid", ([(1, 2, 3), (3, 4, 5)],), (2.0, 3.0, 4.0)),
    ("centroid", ([(0.1, 0, 0), (0.2, 0, 0), (0.3, 0, 0)],), (0.20000000000000004, 0.0, 0.0)),
    ("centroid", ([(-0.0, 1, 1)],), (0.0, 1.0, 1.0)),
    ("centroid", ([(inf, 0, 0), (-inf, 0, 0)],), (nan, 0.0, 0.0)),
    ("point_plane_offset", ((3, 4, 5), (0, 0, 0), (0, 0, 2)), 5.0),
    ("point_plane_offset", ((3, 4, 5), (0, 0, 0), (0, 0, -2)), 5.0),
    ("point_plane_offset", ((0, 0, 7), (0, 0, 0), (0, 0, 1)), 0.0),
    ("point_plane_offset", ((3, 4, 5), (1, 1, 1), (0, 0, 0)), 5.385164807134504),
    ("point_plane_offset", ((3, 4, 5), (0, 0, 0), (0, nan, 1)), nan),
    ("point_plane_offset", ((3, 4, 5), (0, 0, 0), (0, 0, -0.0)), math.sqrt(50)),
]


@pytest.mark.parametrize("name, args, expected", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_exact_results(name, args, expected):
    assert same(getattr(zc, name)(*args), expected)
