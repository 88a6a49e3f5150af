"""Calls every function with annotated values; checked with mypy --strict."""

import _zelnar_core as zc

Point = tuple[float, float, float]

a: Point = (0.0, 0.0, 0.0)
b: list[float] = [3.0, 4.0, 0.0]
c: tuple[int, int, int] = (0, 1, 0)
cloud: list[Point] = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]

d: float = zc.distance(a, b)
theta: float = zc.angle(b, a, c)
centre = zc.centroid(cloud)
normal = zc.plane_normal(cloud)
fit = zc.plane_fit(cloud)
rms: float = fit[1]
offset: float = zc.point_plane_offset(b, a, c)
pairs: list[tuple[int, int, float]] = zc.neighbor_pairs(cloud, 1.5)
first_i: int = pairs[0][0] if pairs else -1
blocked: bool = zc.is_occluded(a, b, cloud, ignore_indices=[0], radius=0.5)
also_blocked: bool = zc.is_occluded(a, b, cloud)

print(d, theta, centre, normal, rms, offset, first_i, blocked, also_blocked)
