"""Calls every function with annotated values of every accepted kind.

Checked by mypy --strict and by basedpyright in strict mode (see the test
suite): lists, tuples, numpy arrays, generators, sets, dict views, maps and
zips are all points or point lists to the type checkers, as they are at run
time.
"""
# pyright: strict

from collections.abc import Generator

import numpy as np
import numpy.typing as npt

import _zelnar_core as zc

Point = tuple[float, float, float]

a: Point = (0.0, 0.0, 0.0)
b: list[float] = [3.0, 4.0, 0.0]
c: tuple[int, int, int] = (0, 1, 0)
cloud: list[Point] = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]
array: npt.NDArray[np.float64] = np.array(cloud)


def coordinates() -> Generator[float]:
    yield from (1.0, 2.0, 3.0)


d: float = zc.distance(a, b)
d_rows: float = zc.distance(array[0], array[1])
d_generator: float = zc.distance(coordinates(), {0.0, 1.0, 2.0})
theta: float = zc.angle(b, a, c)
x: float = zc.centroid(cloud)[0]
centre_of_array: tuple[float, float, float] = zc.centroid(array)
centre_of_generator = zc.centroid(tuple(p) for p in array.tolist())
centre_of_set = zc.centroid({(0.0, 0.0, 0.0), (1.0, 1.0, 1.0)})
centre_of_zip = zc.centroid(zip([0.0, 1.0], [0.0, 1.0], [0.0, 1.0]))
normal: tuple[float, float, float] = zc.plane_normal(cloud)
(nx, ny, nz), rms = zc.plane_fit(array)
offset: float = zc.point_plane_offset(b, a, c)
pairs: list[tuple[int, int, float]] = zc.neighbor_pairs(array, 1.5)
first_i: int = pairs[0][0] if pairs else -1
blocked: bool = zc.is_occluded(a, b, cloud, ignore_indices=[0], radius=0.5)
blocked_by_array: bool = zc.is_occluded(array[0], array[3], array, ignore_indices={1, 2}, radius=np.float64(0.5))
also_blocked: bool = zc.is_occluded(a, b, cloud)


def first_x(points: list[Point]) -> float:
    return zc.centroid(points)[0]


print(d, d_rows, d_generator, theta, x, centre_of_array, centre_of_generator, centre_of_set, centre_of_zip, normal)
print(nx, ny, nz, rms, offset, first_i, blocked, blocked_by_array, also_blocked, first_x(cloud))


# The public package: the same functions, and the pairs as arrays.
import zelnar  # noqa: E402

version: str = zelnar.__version__
package_centre: tuple[float, float, float] = zelnar.centroid(array)
package_distance: float = zelnar.distance(a, b)
found = zelnar.neighbor_arrays(array, 1.5)
pair_i: npt.NDArray[np.int32] = found.i
pair_d: npt.NDArray[np.float64] = found.distance
package_pairs: list[tuple[int, int, float]] = zelnar.neighbor_pairs(cloud, 1.5)
package_blocked: bool = zelnar.is_occluded(a, b, array, ignore_indices=range(2))
package_fit: tuple[tuple[float, float, float], float] = zelnar.plane_fit(array)
