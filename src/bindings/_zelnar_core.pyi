"""C++ geometry and neighbor-search core for standalone Zelnar"""

import collections.abc
import typing

# A coordinate, a cutoff or a radius: anything float() or operator.index() takes.
_Number: typing.TypeAlias = typing.SupportsFloat | typing.SupportsIndex

class _Array(typing.Protocol):
    """A numpy array: rows as points. Its strides tell it from a pandas DataFrame or
    Series, which convert to arrays but are read as sequences (a DataFrame yields its
    column labels) and are refused."""

    @property
    def strides(self) -> tuple[int, ...]: ...
    def __array__(self) -> typing.Any: ...
    def __len__(self) -> int: ...

# A point: three numbers in a sequence (list, tuple, range, bytearray,
# memoryview, a 1-D array), a generator, a set or frozenset, a dict's keys or
# values, or a map. Exactly three items are required at run time, which the
# types cannot say; bytes is refused at run time although it is a sequence
# of ints.
_Point: typing.TypeAlias = (
    collections.abc.Sequence[_Number]
    | _Array
    | collections.abc.Generator[_Number, typing.Any, typing.Any]
    | collections.abc.Set[_Number]
    | collections.abc.ValuesView[_Number]
    | map[_Number]
)

# A list of points: the same containers holding points, a 2-D array of
# shape (n, 3), or a zip of three coordinate sequences.
_Points: typing.TypeAlias = (
    collections.abc.Sequence[_Point]
    | _Array
    | collections.abc.Generator[_Point, typing.Any, typing.Any]
    | collections.abc.Set[_Point]
    | collections.abc.ValuesView[_Point]
    | map[_Point]
    | zip[tuple[_Number, _Number, _Number]]
)

def distance(a: _Point, b: _Point) -> float: ...
def angle(a: _Point, b: _Point, c: _Point) -> float: ...
def centroid(points: _Points) -> tuple[float, float, float]: ...
def plane_normal(points: _Points) -> tuple[float, float, float]: ...
def plane_fit(points: _Points) -> tuple[tuple[float, float, float], float]: ...
def point_plane_offset(point: _Point, center: _Point, normal: _Point) -> float: ...
def neighbor_pairs(coords: _Points, cutoff: _Number) -> list[tuple[int, int, float]]: ...
def is_occluded(
    start: _Point,
    end: _Point,
    points: _Points,
    ignore_indices: collections.abc.Iterable[typing.SupportsIndex] | None = None,
    radius: _Number = 1.0,
) -> bool: ...
