"""numpy arrays as points and point lists.

An array gives exactly what the same points give as Python lists, to the
bit, whatever its dtype and memory layout; shapes and array types that are
refused stay refused.
"""

import subprocess
import sys

import numpy as np
import pytest

import _zelnar_core as zc
from reference import same

ROWS = [[0.0, 0.0, 0.0], [1.0, 0.5, -0.25], [0.3, 0.9, 0.1], [2.0, 2.0, 2.0], [-0.75, 0.125, 1.5], [0.5, 0.5, 0.5],
        [1.25, -1.0, 0.0], [0.1, 0.2, 0.3]]
# Integers that round when widened to a double (2^53 + 1, near 2^63 and 2^64).
BIG_SIGNED = [[2**53 + 1, -(2**62) - 1, 2**63 - 1], [1, 2, 3], [-(2**63), 5, 2**60 + 3]]
BIG_UNSIGNED = [[2**53 + 1, 2**63 + 1025, 2**64 - 1], [1, 2, 3], [2**63, 5, 2**60 + 3]]

DTYPES = ["float64", "float32", "int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8",
          # These keep the row-by-row conversion; they must agree all the same.
          "float16", ">f8", "<f4", "bool", "object", "longlong", "ulonglong"]


def array_of(rows, dtype):
    return np.array(rows, dtype=float if dtype in ("object", "bool") else None).astype(dtype)


LAYOUTS = {
    "C order": lambda a: a,
    "Fortran order": np.asfortranarray,
    "every second row": lambda a: np.concatenate([a, a])[::2],
    "rows reversed": lambda a: a[::-1],
    "columns reversed": lambda a: a[:, ::-1],
    "every second column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": lambda a: read_only(a),
    "unaligned": lambda a: unaligned(a),
}


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def unaligned(a):
    if a.dtype.itemsize == 1 or a.dtype == object:
        return a
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


CALLS = {
    "distance": lambda p: zc.distance(p[1], p[2]),
    "angle": lambda p: zc.angle(p[0], p[1], p[2]),
    "point_plane_offset": lambda p: zc.point_plane_offset(p[1], p[2], p[0]),
    "centroid": zc.centroid,
    "plane_normal": zc.plane_normal,
    "plane_fit": zc.plane_fit,
    "neighbor_pairs": lambda p: zc.neighbor_pairs(p, 1.2),
    "is_occluded": lambda p: zc.is_occluded(p[0], p[2], p, [1], 0.4),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_array_gives_what_its_list_gives(dtype, layout):
    rows = ROWS
    if np.dtype(dtype).kind in "iu":
        rows = [[int(8 * x) for x in row] for row in ROWS]
        rows = [[abs(x) for x in row] for row in rows] if np.dtype(dtype).kind == "u" else rows
    a = LAYOUTS[layout](array_of(rows, dtype))
    as_list = a.tolist()
    for name, call in CALLS.items():
        assert same(call(a), call(as_list)), (name, dtype, layout)


@pytest.mark.parametrize("dtype, rows", [("int64", BIG_SIGNED), ("uint64", BIG_UNSIGNED)])
def test_wide_integers_round_as_python_ints_do(dtype, rows):
    a = np.array(rows, dtype=dtype)
    assert same(zc.centroid(a[:1]), zc.centroid(rows[:1]))
    assert same(zc.distance(a[0], a[2]), zc.distance(rows[0], rows[2]))


def test_points_from_a_list_of_rows_and_from_columns():
    a = np.array(ROWS)
    assert same(zc.centroid(list(a)), zc.centroid(ROWS))
    # A strided (3,) view: three rows of one column.
    assert same(zc.distance(a[:3, 0], a[:3, 1]), zc.distance([r[0] for r in ROWS[:3]], [r[1] for r in ROWS[:3]]))


class SubArray(np.ndarray):
    pass


# Arrays the module refuses, as a point list and as a point; each raises the
# same TypeError as before arrays were read directly: a failed match, or for
# a 0-d array the TypeError of its __len__.
REFUSED_POINT_LISTS = {
    "1-D": np.zeros(3),
    "(n, 2)": np.zeros((4, 2)),
    "(n, 4)": np.zeros((4, 4)),
    "(n, 3, 1)": np.zeros((4, 3, 1)),
    "0-d": np.array(1.0),
    "np.matrix": lambda: np.asmatrix(np.zeros((4, 3))),
    "complex rows": np.zeros((2, 3), dtype=complex) + 1j,
    "strings": np.array([["a", "b", "c"]]),
}
REFUSED_POINTS = {
    "(2,)": np.zeros(2),
    "(4,)": np.zeros(4),
    "(3, 3)": np.zeros((3, 3)),
    "0-d": np.array(1.0),
    "strings": np.array(["1", "2", "3"]),
}


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("name", REFUSED_POINT_LISTS)
def test_refused_point_lists(name):
    with pytest.raises(TypeError, match="unsized object" if name == "0-d" else "incompatible function arguments"):
        value = REFUSED_POINT_LISTS[name]
        zc.centroid(value() if callable(value) else value)


@pytest.mark.parametrize("name", REFUSED_POINTS)
def test_refused_points(name):
    with pytest.raises(TypeError, match="unsized object" if name == "0-d" else "incompatible function arguments"):
        zc.distance(REFUSED_POINTS[name], [0, 0, 0])


def test_subclasses_and_masked_arrays_keep_the_generic_path():
    # Row by row: the values the rows give (a masked array's data).
    a = np.array(ROWS)
    assert same(zc.centroid(a.view(SubArray)), zc.centroid(ROWS))
    assert same(zc.centroid(np.ma.masked_array(a, mask=np.zeros_like(a, dtype=bool))), zc.centroid(ROWS))


def test_module_never_imports_numpy():
    script = (
        "import sys, _zelnar_core as zc\n"
        "zc.centroid([[1, 2, 3]]); zc.neighbor_pairs([(0, 0, 0), (1, 0, 0)], 2.0)\n"
        "zc.is_occluded((0, 0, 0), (1, 0, 0), [(0.5, 0, 0)], range(3))\n"
        "assert 'numpy' not in sys.modules, 'numpy was imported'\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)


def test_long_array_reads_like_its_list():
    # Long enough that reading it looks for pending signals along the way.
    points = np.random.default_rng(70).uniform(-5, 5, size=(70_000, 3))
    assert same(zc.centroid(points), zc.centroid(points.tolist()))
