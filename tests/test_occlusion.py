"""is_occluded: geometry edge cases and the ignore list's rules."""

import math
import os
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _zelnar_core as zc

nan, inf = math.nan, math.inf
O, X10 = (0, 0, 0), (10, 0, 0)
# The cast message names no C++ type only in a release (NDEBUG) build.
RELEASE_MESSAGES = os.environ.get("ZELNAR_SANITIZED") != "1"
CAST_MESSAGE = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)

GEOMETRY = [
    # (start, end, points, radius, expected)
    ("zero-length segment", O, O, [(0, 0, 0)], 100.0, False),
    ("segment too short to square", O, (1e-170, 0, 0), [(5e-171, 0, 0)], 1.0, False),
    ("distance equal to radius", O, X10, [(5, 1, 0)], 1.0, True),
    ("radius just below", O, X10, [(5, 1, 0)], 0.9999999999999999, False),
    ("on the segment, radius 0", O, X10, [(5, 0, 0)], 0.0, True),
    ("on the segment, radius -0.0", O, X10, [(5, 0, 0)], -0.0, True),
    ("foot on the start", O, X10, [(0, 0, 0)], 100.0, False),
    ("foot on the end", O, X10, [(10, 0, 0)], 100.0, False),
    ("foot before the start", O, X10, [(-0.5, 0, 0)], 5.0, False),
    ("foot after the end", O, X10, [(10.5, 0, 0)], 5.0, False),
    ("near the end, inside", O, X10, [(9.9, 0.5, 0)], 1.0, True),
    ("infinite radius", O, X10, [(5, 1e300, 0)], inf, True),
    ("negative radius", O, X10, [(5, 0, 0)], -1.0, False),
    ("NaN radius", O, X10, [(5, 0, 0)], nan, False),
    ("NaN in start", (nan, 0, 0), X10, [(5, 0, 0)], 1.0, False),
    ("NaN in end", O, (10, nan, 0), [(5, 0, 0)], 1.0, False),
    ("NaN point never blocks", O, X10, [(5, nan, 0), (20, 0, 0)], 1.0, False),
    ("NaN point, later point blocks", O, X10, [(5, nan, 0), (6, 0.5, 0)], 1.0, True),
    ("empty points", O, X10, [], 1.0, False),
    ("3-D diagonal", (1, 1, 1), (4, 5, 13), [(2.5, 3, 7)], 0.0, True),
]


@pytest.mark.parametrize("start, end, points, radius, expected", [g[1:] for g in GEOMETRY], ids=[g[0] for g in GEOMETRY])
def test_geometry(start, end, points, radius, expected):
    assert zc.is_occluded(start, end, points, None, radius) is expected


def test_default_radius_is_one():
    assert zc.is_occluded(O, X10, [(5, 1, 0)]) is True
    assert zc.is_occluded(O, X10, [(5, 1.0000000000000002, 0)]) is False


BLOCKER_AT_0 = [(5, 0, 0), (20, 20, 20), (30, 30, 30)]


def digits_then_fail():
    yield 0
    raise ValueError("from the generator")


IGNORE = [
    # (ignore_indices, expected result with only point 0 blocking)
    ("omitted", ..., True),
    ("None", None, True),
    ("empty list", [], True),
    ("empty tuple", (), True),
    ("empty set", set(), True),
    ("[0]", [0], False),
    ("(0,)", (0,), False),
    ("{0}", {0}, False),
    ("dict keys", {0: "x"}, False),
    ("generator", (i for i in [2, 0]), False),
    ("range", range(1), False),
    ("[-1] is not from the end", [-1], True),
    ("index >= n", [3, 10**9], True),
    ("duplicates", [0, 0], False),
    ("[True] ignores index 1", [True], True),
    ("[False] ignores index 0", [False], False),
    ("-2**31 accepted", [-(2**31)], True),
    ("__index__ object", [type("I", (), {"__index__": lambda self: 0})()], False),
    # Numbers without __index__ that are not floats go through int(), which truncates.
    ("np.float32(0.9) is index 0", [np.float32(0.9)], False),
    ("Decimal('0.9') is index 0", [Decimal("0.9")], False),
    ("Fraction(3, 2) is index 1", [Fraction(3, 2)], True),
]


@pytest.mark.parametrize("ignore, expected", [c[1:] for c in IGNORE], ids=[c[0] for c in IGNORE])
def test_ignore_rules(ignore, expected):
    if ignore is ...:
        assert zc.is_occluded(O, X10, BLOCKER_AT_0, radius=1.0) is expected
    else:
        assert zc.is_occluded(O, X10, BLOCKER_AT_0, ignore, 1.0) is expected


@pytest.mark.parametrize(
    "ignore, type_text",
    [
        ([1.0], "<class 'float'>"),
        ([0, 2**31], "<class 'int'>"),
        ([-(2**31) - 1], "<class 'int'>"),
        ("12", "<class 'str'>"),
        ([None], "<class 'NoneType'>"),
        ([1j], "<class 'complex'>"),
        ([type("F", (float,), {})(2.0)], "<class 'tests.test_occlusion.F'>"),
    ],
    ids=["whole float", "2**31", "-2**31 - 1", "digit string", "None item", "complex", "float subclass"],
)
@pytest.mark.parametrize("end", [X10, O], ids=["segment", "zero-length"])
def test_refused_item_raises_runtime_error(ignore, type_text, end):
    with pytest.raises(RuntimeError) as caught:
        zc.is_occluded(O, end, BLOCKER_AT_0, ignore)
    if RELEASE_MESSAGES:
        assert str(caught.value) == CAST_MESSAGE.format(type_text)
    else:
        assert str(caught.value).startswith(f"Unable to cast Python instance of type {type_text} to C++ type")


def test_refused_item_ends_the_walk():
    items = iter([0, 1.5, 2, 3])
    with pytest.raises(RuntimeError):
        zc.is_occluded(O, X10, [], items)
    assert list(items) == [2, 3]


def test_item_int_conversion_exceptions_are_replaced():
    class Bad:
        def __index__(self):
            raise KeyError("index")

    with pytest.raises(RuntimeError):
        zc.is_occluded(O, X10, [], [Bad()])


def test_non_iterable_raises_type_error():
    with pytest.raises(TypeError, match="not iterable"):
        zc.is_occluded(O, X10, BLOCKER_AT_0, 5)


@pytest.mark.parametrize("end", [X10, O], ids=["segment", "zero-length"])
def test_iterator_exception_propagates(end):
    with pytest.raises(ValueError, match="from the generator"):
        zc.is_occluded(O, end, BLOCKER_AT_0, digits_then_fail())


def test_iterator_is_exhausted():
    items = iter([2, 1])
    assert zc.is_occluded(O, X10, BLOCKER_AT_0, items) is True
    assert list(items) == []
