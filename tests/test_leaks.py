"""No call, successful or failing, leaves Python objects or C heap behind.

Each path runs 10^5 times after a warm-up; the interpreter's allocated
blocks and glibc's in-use heap bytes must stay within a small fixed slack.
"""

import ctypes
import ctypes.util
import os
import sys

import pytest

import _zelnar_core as zc

CALLS = 100_000

pytestmark = pytest.mark.skipif(
    os.environ.get("ZELNAR_SANITIZED") == "1", reason="the sanitizer replaces the allocators being measured"
)


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    try:
        function = libc.mallinfo2
    except AttributeError:
        return None
    function.restype = Mallinfo2
    return lambda: function().uordblks + function().hblkhd


heap_in_use = _mallinfo2()


class Boom(Exception):
    pass


class BadLen(list):
    def __len__(self):
        raise Boom


def ignore_then_fail():
    yield 0
    raise Boom


POINTS = [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0], [4.0, 1.0, 0.5], [2.0, 2.0, 2.0], [0.5, 0.5, 0.5]]

PATHS = [
    ("distance", lambda: zc.distance((1, 2, 3), [4.0, 5.0, 6.0]), None),
    ("distance refused", lambda: zc.distance("abc", [0, 0, 0]), TypeError),
    ("distance raising __len__", lambda: zc.distance(BadLen([1, 2, 3]), [0, 0, 0]), Boom),
    ("angle", lambda: zc.angle((1, 0, 0), (0, 0, 0), (0, 1, 0)), None),
    ("angle refused", lambda: zc.angle((1, 0, 0), (0, 0), (0, 1, 0)), TypeError),
    ("centroid", lambda: zc.centroid(POINTS), None),
    ("centroid refused item", lambda: zc.centroid([[0, 0, 0], [1, 2, "x"]]), TypeError),
    ("centroid generator", lambda: zc.centroid(p for p in POINTS), None),
    ("plane_normal", lambda: zc.plane_normal(POINTS), None),
    ("plane_fit", lambda: zc.plane_fit(POINTS), None),
    ("plane_fit refused", lambda: zc.plane_fit(None), TypeError),
    ("point_plane_offset", lambda: zc.point_plane_offset((3, 4, 5), (0, 0, 0), (0, 0, 1)), None),
    ("point_plane_offset keywords", lambda: zc.point_plane_offset(point=(3, 4, 5), center=(0, 0, 0), normal=(0, 0, 1)), None),
    ("neighbor_pairs", lambda: zc.neighbor_pairs(POINTS, 3.0), None),
    ("neighbor_pairs refused cutoff", lambda: zc.neighbor_pairs(POINTS, "3"), TypeError),
    ("neighbor_pairs raising __len__", lambda: zc.neighbor_pairs(BadLen(POINTS), 3.0), Boom),
    ("is_occluded", lambda: zc.is_occluded((0, 0, 0), (5, 0, 0), POINTS, [1, 2], 0.6), None),
    ("is_occluded refused item", lambda: zc.is_occluded((0, 0, 0), (5, 0, 0), POINTS, [0, 1.5]), RuntimeError),
    ("is_occluded raising iterator", lambda: zc.is_occluded((0, 0, 0), (5, 0, 0), POINTS, ignore_then_fail()), Boom),
    ("is_occluded not iterable", lambda: zc.is_occluded((0, 0, 0), (5, 0, 0), POINTS, 5), TypeError),
    ("is_occluded refused point", lambda: zc.is_occluded((0, 0, 0), None, POINTS), TypeError),
]


def run(call, expected, times):
    for _ in range(times):
        if expected is None:
            call()
        else:
            try:
                call()
            except expected:
                pass


@pytest.mark.parametrize("call, expected", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
def test_no_growth(call, expected):
    run(call, expected, 2000)
    blocks = sys.getallocatedblocks()
    heap = heap_in_use() if heap_in_use else 0
    run(call, expected, CALLS)
    assert sys.getallocatedblocks() - blocks < 200
    if heap_in_use:
        assert heap_in_use() - heap < 512 * 1024
