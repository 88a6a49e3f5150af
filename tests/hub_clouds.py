"""Clouds around a crowded saturated cell (a hub), for the tests of the neighbour search.

The hub lies in the cell of `corner` (per axis: "far" saturates, at 2^40 on; a number is an ordinary
cell); each of its neighbours (offsets per axis -1, 0, +1) lies in the cell next to it, across the
32-bit wrap where the hub's axis saturates (the last cell of the range below it, the first past the
saturated one above). Coordinates are multiples of 2^-12, exact at 2^40.
"""

import numpy as np

FAR = 2.0**40
_EDGE = {-1: 2147483647.0, 0: FAR, 1: -2147483647.0}
OFFSETS = [(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1) if (a, b, c) != (0, 0, 0)]


def _group(rng, count, corner, offset, extent):
    coords = []
    for axis, (kind, o) in enumerate(zip(corner, offset)):
        spread = extent if axis == 0 and kind == "far" and o == 0 else 1.0
        local = np.floor(rng.uniform(0.0, spread, count) * 4096.0) / 4096.0
        coords.append(local + (_EDGE[o] if kind == "far" else kind + o))
    return np.column_stack(coords)


def hub_cloud(seed, hub, corner, sizes, extent):
    """`hub` points in the cell of `corner`, spread over `extent` along x (saturated), and
    sizes[k] points in its neighbour at OFFSETS[k] (a dict offset -> size), shuffled."""
    rng = np.random.default_rng(seed)
    parts = [_group(rng, hub, corner, (0, 0, 0), extent)]
    parts += [_group(rng, size, corner, offset, extent) for offset, size in sizes.items()]
    cloud = np.concatenate(parts)
    rng.shuffle(cloud)
    return cloud


def saturated_neighbours(corner, size):
    """Every neighbour of the cell of `corner` that saturates too, each of `size` points."""
    return {o: size for o in OFFSETS if any(kind == "far" and k == 0 for kind, k in zip(corner, o))}


def all_neighbours(size):
    return {o: size for o in OFFSETS}


def slab(seed, n, length):
    """n points in [2^40, 2^40 + length) x [0, 3)^2."""
    rng = np.random.default_rng(seed)
    x = FAR + np.floor(rng.uniform(0.0, length, n) * 4096.0) / 4096.0
    return np.column_stack([x, rng.uniform(0.0, 3.0, n), rng.uniform(0.0, 3.0, n)])
