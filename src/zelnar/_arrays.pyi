"""Neighbour pairs as flat buffers: the native part of zelnar.neighbor_arrays"""

import collections.abc
import typing

from _zelnar_core import _Number, _Points

class ColumnBuffer(collections.abc.Buffer):
    """One column of a result: a flat, writable block of int32 ('i') or float64 ('d') values that owns its memory, read through the buffer protocol (memoryview, numpy.asarray)"""

    # Made only by neighbor_arrays: calling the class raises TypeError.
    def __init__(self, *args: typing.Never, **kwargs: typing.Never) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...

def neighbor_arrays(coords: _Points, cutoff: _Number) -> tuple[ColumnBuffer, ColumnBuffer, ColumnBuffer]: ...
