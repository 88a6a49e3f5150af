"""Fast, bit-for-bit reproducible geometry on 3-D points.

Points are given as plain Python sequences (a list of tuples, say) or as
numpy arrays of shape (n, 3); lengths come back in the units of the input,
angles in degrees. Every result is reproducible to the bit: each product,
sum, quotient and square root is rounded on its own, in a fixed order.

Functions:

- ``distance(a, b)``, ``angle(a, b, c)``, ``point_plane_offset(point,
  center, normal)``: single points (the native functions themselves, since
  they run in about 50 ns; see their entries in the API reference);
- ``centroid(points)``, ``plane_fit(points)``, ``plane_normal(points)``;
- ``neighbor_pairs(points, cutoff)``: every pair within a cutoff, as a list
  of (i, j, distance) tuples;
- ``neighbor_arrays(points, cutoff)``: the same pairs as three flat arrays,
  the form to use with numpy (about 16 bytes a pair instead of 100);
- ``is_occluded(start, end, points, ignore_indices=None, radius=1.0)``.

The whole API reference is installed beside this file as ``API.md``
(``zelnar.API_REFERENCE`` is its path). numpy is optional: without it,
``neighbor_arrays`` returns memoryviews.
"""

from __future__ import annotations

import collections.abc
import importlib.metadata
import operator
import pathlib
import typing

import _zelnar_core
from _zelnar_core import angle, distance, point_plane_offset

from zelnar import _arrays

__all__ = [
    "angle",
    "centroid",
    "distance",
    "is_occluded",
    "neighbor_arrays",
    "neighbor_pairs",
    "plane_fit",
    "plane_normal",
    "point_plane_offset",
]

try:
    __version__ = importlib.metadata.version("zelnar-core")
except importlib.metadata.PackageNotFoundError:  # pragma: no cover - run from a source tree
    __version__ = "unknown"

API_REFERENCE = pathlib.Path(__file__).with_name("API.md")

if typing.TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from _zelnar_core import _Number, _Point, _Points  # pyright: ignore[reportPrivateUsage]


def _shape_error(points: object, name: str, error: TypeError) -> TypeError:
    """A clearer TypeError for an array of the wrong shape, or the original one.

    Looked for only once the native call has refused its argument, so that a
    call that succeeds pays nothing for it.
    """
    if "incompatible function arguments" not in str(error):
        return error
    # Only a shape its type declares (as an array's does): no instance hook is run.
    shape = getattr(points, "shape", None) if hasattr(type(points), "shape") else None
    if isinstance(shape, tuple) and (len(shape) != 2 or shape[1] != 3):
        return TypeError(f"{name} must have shape (n, 3), got {shape}")
    return error


def centroid(points: _Points) -> tuple[float, float, float]:
    """The mean of the points, as a tuple (x, y, z).

    points: a list of points (each three numbers) or an array of shape (n, 3).
    Each coordinate is summed in index order and divided by n; a sum that
    overflows is taken again scaled down. An empty list gives (0.0, 0.0, 0.0).

    >>> zelnar.centroid([(0, 0, 0), (2, 4, 6)])
    (1.0, 2.0, 3.0)
    """
    try:
        return _zelnar_core.centroid(points)  # type: ignore[return-value]
    except TypeError as error:
        raise _shape_error(points, "points", error) from error


def plane_fit(points: _Points) -> tuple[tuple[float, float, float], float]:
    """The least-squares plane through the points: (unit normal, rms distance).

    points: a list of points or an array of shape (n, 3). The plane passes
    through the centroid; its normal is the direction in which the points
    spread least, signed so that its first component of magnitude above 1e-9
    (x, then y, then z) is positive; rms is the root-mean-square distance of
    the points from it, in the units of the input. Fallbacks, with rms 0.0:
    fewer than three points give (0.0, 0.0, 1.0); where no direction stands
    out (coincident or collinear points, NaN or infinite coordinates) the
    normal of the triangle of the first three points, or (0.0, 0.0, 1.0)
    where they are collinear.

    >>> zelnar.plane_fit([(0, 0, 1), (1, 0, 1), (0, 1, 1), (1, 1, 1)])
    ((0.0, 0.0, 1.0), 0.0)
    """
    try:
        return _zelnar_core.plane_fit(points)  # type: ignore[return-value]
    except TypeError as error:
        raise _shape_error(points, "points", error) from error


def plane_normal(points: _Points) -> tuple[float, float, float]:
    """The unit normal of ``plane_fit(points)`` alone.

    >>> zelnar.plane_normal([(0, 0, 1), (1, 0, 1), (0, 1, 1), (1, 1, 1)])
    (0.0, 0.0, 1.0)
    """
    try:
        return _zelnar_core.plane_normal(points)  # type: ignore[return-value]
    except TypeError as error:
        raise _shape_error(points, "points", error) from error


def neighbor_pairs(points: _Points, cutoff: _Number) -> list[tuple[int, int, float]]:
    """Every pair of points within ``cutoff`` of each other, as (i, j, distance).

    points: a list of points or an array of shape (n, 3); cutoff: a distance
    in the same units (inclusive). Each pair comes once with i < j and its
    distance (not squared), grouped by the grid cell of i (see the API
    reference for the exact order). A cutoff <= 0 or NaN gives []. A list of
    tuples costs about 100 bytes a pair: for large results, or to go on in
    numpy, use ``neighbor_arrays``.

    >>> zelnar.neighbor_pairs([(0, 0, 0), (1, 0, 0), (5, 5, 5)], 1.5)
    [(0, 1, 1.0)]
    """
    try:
        return _zelnar_core.neighbor_pairs(points, cutoff)
    except TypeError as error:
        raise _shape_error(points, "points", error) from error


class NeighborArrays(typing.NamedTuple):
    """The pairs of ``neighbor_arrays``: three arrays of one length."""

    i: npt.NDArray[np.int32]
    j: npt.NDArray[np.int32]
    distance: npt.NDArray[np.float64]


def _as_arrays(columns: tuple[_arrays.ColumnBuffer, _arrays.ColumnBuffer, _arrays.ColumnBuffer]) -> NeighborArrays:
    i, j, d = columns
    try:
        import numpy
    except ImportError:
        return NeighborArrays(memoryview(i), memoryview(j), memoryview(d))  # type: ignore[arg-type]
    return NeighborArrays(numpy.asarray(i), numpy.asarray(j), numpy.asarray(d))


def neighbor_arrays(points: _Points, cutoff: _Number) -> NeighborArrays:
    """Every pair of points within ``cutoff``, as three flat arrays (i, j, distance).

    The same pairs, in the same order and with the same distance bits, as
    ``neighbor_pairs(points, cutoff)``, returned as a named tuple of numpy
    arrays: ``i`` and ``j`` of dtype int32 (point indices are below 2^31,
    the most points a search takes) and ``distance`` of dtype float64, each
    of shape (pairs,). The arrays are writable and own their memory (16 bytes
    a pair in all; at most 24 while the search grows them); they view it
    without a copy. Without numpy the three are memoryviews of formats 'i',
    'i' and 'd'.

    >>> i, j, d = zelnar.neighbor_arrays([(0, 0, 0), (1, 0, 0), (5, 5, 5)], 1.5)
    >>> i.tolist(), j.tolist(), d.tolist()
    ([0], [1], [1.0])
    """
    try:
        columns = _arrays.neighbor_arrays(points, cutoff)
    except TypeError as error:
        raise _shape_error(points, "points", error) from error
    return _as_arrays(columns)


def _not_an_index(item: object) -> bool:
    """Whether ``is_occluded`` refuses this ignore item: a float, a non-number, or a value outside
    the signed 32-bit range (other numbers go through their ``__index__``, else ``int()``)."""
    if isinstance(item, float):
        return True
    kind = type(item)
    if not any(hasattr(kind, hook) for hook in ("__index__", "__int__", "__float__")):
        return True
    try:
        value = operator.index(typing.cast(typing.SupportsIndex, item))
    except TypeError:
        try:
            value = int(typing.cast(typing.SupportsInt, item))
        except (TypeError, ValueError, OverflowError):
            return True
    return not -(2**31) <= value < 2**31


def _ignore_error(ignore_indices: object, error: RuntimeError) -> TypeError:
    """A TypeError naming the first item of ``ignore_indices`` that is not an index, where the
    container can be read again (a list or a tuple); else one that says what was wanted."""
    wanted = "ignore_indices must hold integers in the signed 32-bit range"
    if isinstance(ignore_indices, (list, tuple)):
        items = typing.cast(collections.abc.Sequence[object], ignore_indices)
        for position, item in enumerate(items):
            if _not_an_index(item):
                return TypeError(f"{wanted}, got {item!r} (a {type(item).__name__}) at position {position}")
    return TypeError(f"{wanted}: {error}")


def is_occluded(
    start: _Point,
    end: _Point,
    points: _Points,
    ignore_indices: collections.abc.Iterable[typing.SupportsIndex] | None = None,
    radius: _Number = 1.0,
) -> bool:
    """Whether the segment from ``start`` to ``end`` passes within ``radius`` of a point.

    A point blocks where its perpendicular foot on the line falls strictly
    between the ends and its distance from that foot is at most ``radius``.
    points: a list of points or an array of shape (n, 3); ignore_indices: an
    iterable of point indices to leave out (an index outside the list ignores
    nothing; negative ones do not count from the end); radius: a distance in
    the units of the input. Fallbacks: False for a zero-length segment, a
    negative or NaN radius, or NaN in ``start`` or ``end``. An ignore item that
    is not an integer in the signed 32-bit range (a float, even a whole one)
    raises TypeError naming it.

    >>> zelnar.is_occluded((0, 0, 0), (10, 0, 0), [(5, 0.5, 0)])
    True
    >>> zelnar.is_occluded((0, 0, 0), (10, 0, 0), [(5, 0.5, 0)], ignore_indices=[0])
    False
    """
    try:
        return _zelnar_core.is_occluded(start, end, points, ignore_indices, radius)
    except TypeError as error:
        raise _shape_error(points, "points", error) from error
    except RuntimeError as error:
        if not str(error).startswith("Unable to cast Python instance"):
            raise
        raise _ignore_error(ignore_indices, error) from error
