"""The public package zelnar: its functions, the pairs as arrays, its errors, with and without numpy."""

import doctest
import gc
import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import _zelnar_core as zc
import zelnar
from reference import same

inf, nan = math.inf, math.nan


def uniform(n, side, seed=1):
    rng = random.Random(seed)
    return [(rng.uniform(0, side), rng.uniform(0, side), rng.uniform(0, side)) for _ in range(n)]


def clustered(n, blobs, spread, seed=2):
    rng = random.Random(seed)
    centres = uniform(blobs, 1.0, seed)
    return [tuple(c + rng.gauss(0, spread) for c in rng.choice(centres)) for _ in range(n)]


# (name, points, cutoff): every layout of the search and its special paths.
CLOUDS = [
    ("empty", [], 1.0),
    ("one point", [(0, 0, 0)], 1.0),
    ("uniform", uniform(3000, 10.0), 0.7),
    ("clustered", clustered(3000, 20, 0.01), 0.003),
    ("far from the origin", [(1e12 + x, 1e12 + y, z) for x, y, z in uniform(2000, 5.0)], 0.4),
    ("duplicates in crowded cells", [p for p in uniform(400, 3.0) for _ in range(3)], 1e-9),
    ("negative and zero coordinates", [(-x, y, -0.0) for x, y, _ in uniform(2000, 4.0)], 0.3),
    ("NaN and infinities", [(nan, 0, 0), (inf, 0, 0), (-inf, 1, 0), (0, 0, 0), (0.5, 0, 0)], 1.0),
    ("infinite cutoff", [(inf, 0, 0), (-inf, 5, 0), (1, 2, 3), (4, 5, 6)], inf),
    ("cutoff whose square overflows", [(0, 0, 0), (1e200, 0, 0), (2e200, 1, 0)], 1e200),
    ("zero cutoff", uniform(100, 1.0), 0.0),
    ("NaN cutoff", uniform(100, 1.0), nan),
    # 600,000 pairs: columns that outgrow the heap and move, page by page, into larger mappings.
    ("many pairs", uniform(30_000, 1.0, seed=3), 0.068),
]


@pytest.mark.parametrize("points, cutoff", [c[1:] for c in CLOUDS], ids=[c[0] for c in CLOUDS])
def test_arrays_hold_the_pairs_of_the_list_in_order_and_bits(points, cutoff):
    expected = zc.neighbor_pairs(points, cutoff)
    for given in (points, np.array(points, dtype=np.float64).reshape(-1, 3)):
        i, j, d = zelnar.neighbor_arrays(given, cutoff)
        assert (i.dtype, j.dtype, d.dtype) == (np.int32, np.int32, np.float64)
        assert i.shape == j.shape == d.shape == (len(expected),)
        got = list(zip(i.tolist(), j.tolist(), d.tolist()))
        assert [p[:2] for p in got] == [p[:2] for p in expected]
        assert all(same(a[2], b[2]) for a, b in zip(got, expected))


def test_columns_export_their_own_memory():
    points = uniform(2000, 5.0)
    columns = zelnar._arrays.neighbor_arrays(points, 0.5)
    views = [memoryview(c) for c in columns]
    assert [v.format for v in views] == ["i", "i", "d"]
    assert [v.itemsize for v in views] == [4, 4, 8]
    assert all(v.ndim == 1 and v.shape == (len(columns[0]),) and not v.readonly and v.c_contiguous for v in views)
    # numpy views the memory, and it outlives every other reference to it.
    arrays = [np.asarray(c) for c in columns]
    assert all(np.shares_memory(a, np.asarray(v)) for a, v in zip(arrays, views))
    expected = zc.neighbor_pairs(points, 0.5)
    del columns, views
    gc.collect()
    assert list(zip(arrays[0].tolist(), arrays[1].tolist(), arrays[2].tolist())) == expected
    arrays[2][0] = -1.0  # writable
    assert arrays[2][0] == -1.0
    with pytest.raises(TypeError):
        zelnar._arrays.ColumnBuffer()


def test_without_numpy_the_columns_come_as_memoryviews():
    child = subprocess.run(
        [sys.executable, "-c", (
            "import sys; sys.modules['numpy'] = None\n"
            "import zelnar\n"
            "i, j, d = zelnar.neighbor_arrays([(0, 0, 0), (1, 0, 0), (0, 0.5, 0)], 1.0)\n"
            "print(type(i).__name__, i.tolist(), j.tolist(), d.tolist(), 'numpy' in sys.modules and sys.modules['numpy'])\n"
        )], capture_output=True, text=True, env=os.environ, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split(" ", 1) == ["memoryview", "[0, 0] [2, 1] [0.5, 1.0] None\n"]


def test_package_reexports_the_functions():
    for name in ("distance", "angle", "point_plane_offset"):
        assert getattr(zelnar, name) is getattr(zc, name)
    points = uniform(50, 2.0)
    assert zelnar.centroid(points) == zc.centroid(points)
    assert zelnar.plane_fit(points) == zc.plane_fit(points)
    assert zelnar.plane_normal(points) == zc.plane_normal(points)
    assert zelnar.neighbor_pairs(points, 0.5) == zc.neighbor_pairs(points, 0.5)
    assert zelnar.is_occluded((0, 0, 0), (2, 2, 2), points, range(5), 0.1) == zc.is_occluded(
        (0, 0, 0), (2, 2, 2), points, range(5), 0.1)
    assert zelnar.__version__ == "0.1.0"
    assert zelnar.API_REFERENCE.read_text().startswith("# `_zelnar_core` API reference")


def test_docstring_examples():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in finder.find(zelnar, "zelnar", globs={"zelnar": zelnar}):
        runner.run(test)
    assert runner.summarize(verbose=False).attempted >= 8
    assert runner.summarize(verbose=False).failed == 0


def frozen(*_):
    raise RuntimeError("an exception of the caller's own")


# (call, exception type, message)
ERRORS = [
    (lambda: zelnar.centroid(np.zeros((3, 4))), TypeError, "points must have shape (n, 3), got (3, 4)"),
    (lambda: zelnar.neighbor_arrays(np.zeros(3), 1.0), TypeError, "points must have shape (n, 3), got (3,)"),
    (lambda: zelnar.plane_fit(np.zeros((2, 3, 3))), TypeError, "points must have shape (n, 3), got (2, 3, 3)"),
    (lambda: zelnar.is_occluded((0, 0, 0), (1, 0, 0), [(0, 0, 0)], [0, 2.0]), TypeError,
     "ignore_indices must hold integers in the signed 32-bit range, got 2.0 (a float) at position 1"),
    (lambda: zelnar.is_occluded((0, 0, 0), (1, 0, 0), [(0, 0, 0)], (3, 2**40)), TypeError,
     "ignore_indices must hold integers in the signed 32-bit range, got 1099511627776 (a int) at position 1"),
    (lambda: zelnar.is_occluded((0, 0, 0), (1, 0, 0), [(0, 0, 0)], (x for x in [None])), TypeError,
     "ignore_indices must hold integers in the signed 32-bit range: Unable to cast"),
    # Errors that are already clear pass unchanged.
    (lambda: zelnar.neighbor_pairs([(0, 0)], 1.0), TypeError, "neighbor_pairs(): incompatible function arguments"),
    (lambda: zelnar.is_occluded((0, 0, 0), (1, 0, 0), [], map(frozen, [1])), RuntimeError,
     "an exception of the caller's own"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_errors_say_what_was_wrong(call, kind, message):
    with pytest.raises(kind) as raised:
        call()
    assert str(raised.value).startswith(message)
