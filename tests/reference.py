"""Pure-Python model of every function, operation for operation.

Python floats are IEEE doubles and each operation is rounded on its own;
math.sqrt is correctly rounded and math.acos, math.cos and math.floor are the
C library's, so the model and the module agree bit for bit.
"""

import math
import struct
from fractions import Fraction

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
DBL_MIN = 2.2250738585072014e-308


def same(a, b):
    """Exact equality: floats by bit pattern (any NaN equals any NaN)."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) and math.isnan(b):
            return True
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(v):
    return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


# Where the largest component of a vector lies in [2^-500, 2^500], the
# formulas run as written; elsewhere (for finite input) on the input scaled
# by a power of two, and the result is scaled back.
TAME_LOW, TAME_HIGH = 2.0**-500, 2.0**500


def tame(largest):
    return TAME_LOW <= largest <= TAME_HIGH


def largest_magnitude(v):
    """max |component|, NaN components passed over (C's fmax)."""
    values = [abs(x) for x in v if not math.isnan(x)]
    return max(values) if values else math.nan


def ilogb(x):
    return math.frexp(x)[1] - 1


def ldexp(x, e):
    try:
        return math.ldexp(x, e)
    except OverflowError:  # C's ldexp gives an infinity
        return math.copysign(math.inf, x)


def scaled_down(v, e):
    return tuple(ldexp(x, -e) for x in v)


def finite(v):
    return all(math.isfinite(x) for x in v)


def rescaled_norm(v):
    largest = largest_magnitude(v)
    if tame(largest) or not largest > 0.0 or math.isinf(largest):
        return norm(v)
    e = ilogb(largest)
    return ldexp(norm(scaled_down(v, e)), e)


def distance(a, b):
    return rescaled_norm(sub(a, b))


def _halved_difference(a, b):
    """a - b where that overflows: a / 2 - b / 2, which points the same way."""
    return tuple(x * 0.5 - y * 0.5 for x, y in zip(a, b))


def angle(a, b, c):
    u, v = sub(a, b), sub(c, b)
    lu, lv = largest_magnitude(u), largest_magnitude(v)
    if (tame(lu) and tame(lv)) or not (finite(a) and finite(b) and finite(c)):
        return _angle_between(u, v)
    if not finite(u):
        u = _halved_difference(a, b)
    if not finite(v):
        v = _halved_difference(c, b)
    lu, lv = largest_magnitude(u), largest_magnitude(v)
    if lu == 0.0 or lv == 0.0:
        return 0.0
    return _angle_between(scaled_down(u, ilogb(lu)), scaled_down(v, ilogb(lv)))


def _angle_between(u, v):
    lu, lv = norm(u), norm(v)
    if lu == 0.0 or lv == 0.0:
        return 0.0
    d = (v[0] * u[0] + v[1] * u[1]) + v[2] * u[2]
    cos_theta = d / (lv * lu)
    m = cos_theta if cos_theta < 1.0 else 1.0
    m = m if m > -1.0 else -1.0
    return (math.acos(m) * 180.0) / 3.141592653589793


def _sum(values):
    total = 0.0
    for x in values:
        total += x
    return total


def centroid(points):
    if not points:
        return (0.0, 0.0, 0.0)
    n = float(len(points))
    mean = []
    for axis in range(3):
        values = [p[axis] for p in points]
        m = _sum(values) / n
        if not math.isfinite(m) and all(math.isfinite(x) for x in values):
            # Summed again scaled down by the smallest power of two that
            # keeps every partial sum finite.
            t = max(1, ilogb(max(abs(x) for x in values)) + len(points).bit_length() - 1022)
            factor = math.ldexp(1.0, -t)
            m = ldexp(_sum(x * factor for x in values) / n, t)
        mean.append(m)
    return tuple(mean)


def _offset_along(point, center, u):
    r = ((point[0] - center[0]) * u[0] + (point[1] - center[1]) * u[1]) + (point[2] - center[2]) * u[2]
    q = (point[0] - u[0] * r, point[1] - u[1] * r, point[2] - u[2] * r)
    return rescaled_norm(sub(q, center))


def _offset_of_difference(point, center, u):
    """The in-plane part of point - center from the difference alone, taken in range."""
    d = sub(point, center)
    e = 0
    largest = largest_magnitude(d)
    if not largest < 2.0**1019:
        d = tuple(p * 0.25 - c * 0.25 for p, c in zip(point, center))
        e = 2
    elif largest < TAME_LOW:
        e = ilogb(largest)
        d = scaled_down(d, e)
    r = (d[0] * u[0] + d[1] * u[1]) + d[2] * u[2]
    return ldexp(rescaled_norm((d[0] - u[0] * r, d[1] - u[1] * r, d[2] - u[2] * r)), e)


def point_plane_offset(point, center, normal):
    plain = norm(normal)
    ld = largest_magnitude(sub(point, center))
    if tame(plain) and tame(ld):
        return _offset_along(point, center, (normal[0] / plain, normal[1] / plain, normal[2] / plain))
    ln = largest_magnitude(normal)
    n = scaled_down(normal, ilogb(ln)) if finite(normal) and ln > 0.0 and not tame(ln) else normal
    length = norm(n)
    if length == 0.0:
        return distance(point, center)
    u = (n[0] / length, n[1] / length, n[2] / length)
    # Out of range the difference alone is used: the formulas' projection
    # would bring the centre's component along the normal back whole.
    if not ld > 0.0 or not finite(point) or not finite(center):
        return _offset_along(point, center, u)
    return _offset_of_difference(point, center, u)


def _smallest_eigenvalue(xx, xy, xz, yy, yz, zz):
    off = (xy * xy + xz * xz) + yz * yz
    if off == 0.0:
        smallest = xx
        if yy < smallest:
            smallest = yy
        if zz < smallest:
            smallest = zz
        return smallest
    q = ((xx + yy) + zz) / 3
    b00, b11, b22 = xx - q, yy - q, zz - q
    p = math.sqrt((((b00 * b00 + b11 * b11) + b22 * b22) + (off + off)) / 6)
    if p == 0.0:
        return q
    c00, c11, c22 = b00 / p, b11 / p, b22 / p
    c01, c02, c12 = xy / p, xz / p, yz / p
    r = (((c22 * c11 - c12 * c12) * c00 - (c01 * c22 - c12 * c02) * c01) + (c12 * c01 - c02 * c11) * c02) * 0.5
    r = r if r < 1.0 else 1.0
    r = r if r > -1.0 else -1.0
    return q + math.cos(math.acos(r) / 3 + 2.0943951023931953) * (p + p)


def _largest_centred(points, c, pre):
    largest = 0.0
    for p in points:
        for k in range(3):
            d = abs(p[k] * pre - c[k] * pre)
            if math.isnan(d):
                return d
            largest = max(largest, d)
    return largest


def _centring(points, c):
    """(pre, e): centred coordinates are pre * p - pre * c, pre = 1/4 where p - c overflows for finite
    points, then scaled by 2^-e, e with the largest of them in [2^e, 2^(e+1)); e = 0 where one is NaN
    or infinite, or all are zero (no scaling)."""
    pre = 1.0
    largest = _largest_centred(points, c, pre)
    if math.isinf(largest):
        if not (finite(c) and all(finite(p) for p in points)):
            return pre, 0
        pre = 0.25
        largest = _largest_centred(points, c, pre)
    if not largest > 0.0 or math.isinf(largest):
        return pre, 0
    return pre, ilogb(largest)


def plane_fit(points):
    """((nx, ny, nz), rms), with the fallback threshold scaled by trace^2 and
    the centred coordinates scaled by a power of two into range."""
    n = len(points)
    if n < 3:
        return ((0.0, 0.0, 1.0), 0.0)
    c = centroid(points)
    pre, e = _centring(points, c)
    # A tiny set whose centroid was rounded on the subnormal grid: fitted as
    # its copy scaled up by a power of two.
    largest_c = max(abs(x) for x in c)
    if 0.0 < largest_c < DBL_MIN and _largest_centred(points, c, 1.0) < 2.0**-900:
        k = ilogb(max(abs(x) for p in points for x in p))
        normal, rms = plane_fit([scaled_down(p, k) for p in points])
        return normal, ldexp(rms, k)

    def scale(v):
        return math.ldexp(v, -e)

    xx = xy = xz = yy = yz = zz = 0.0
    for p in points:
        dx, dy, dz = (scale(p[k] * pre - c[k] * pre) for k in range(3))
        xx += dx * dx
        xy += dx * dy
        xz += dx * dz
        yy += dy * dy
        yz += dy * dz
        zz += dz * dz
    lam = _smallest_eigenvalue(xx, xy, xz, yy, yz, zz)
    r0, r1, r2 = (xx - lam, xy, xz), (xy, yy - lam, yz), (xz, yz, zz - lam)
    best_length, best = 0.0, (0.0, 0.0, 0.0)
    for candidate in (cross(r0, r1), cross(r0, r2), cross(r1, r2)):
        length = norm(candidate)
        if length > best_length:
            best_length, best = length, candidate
    trace = (xx + yy) + zz
    if best_length == 0.0 or best_length < 1e-12 * (trace * trace):
        total = e + (0 if pre == 1.0 else 2)
        p0, p1, p2 = points[:3]
        if total <= 0:
            # A small set: its points may lie too far out to be scaled up, their sides may not.
            v = cross(*([math.ldexp(p[k] - p0[k], -total) for k in range(3)] for p in (p1, p2)))
        else:
            p0, p1, p2 = ([math.ldexp(x, -total) for x in p] for p in points[:3])
            v = cross(sub(p1, p0), sub(p2, p0))
        length = norm(v)
        if length == 0.0:
            return ((0.0, 0.0, 1.0), 0.0)
        return ((v[0] / length, v[1] / length, v[2] / length), 0.0)
    normal = (best[0] / best_length, best[1] / best_length, best[2] / best_length)
    for component in normal:
        if abs(component) > 1e-9:
            if component < 0.0:
                normal = (-normal[0], -normal[1], -normal[2])
            break
    lam = lam if lam > 0.0 else 0.0
    return (normal, ldexp(math.sqrt(lam / float(n)), e + (0 if pre == 1.0 else 2)))


def cell_index(coordinate, cutoff):
    q = coordinate / cutoff
    if math.isnan(q) or math.isinf(q):
        return INT32_MIN
    f = math.floor(q)
    return f if INT32_MIN <= f <= INT32_MAX else INT32_MIN


def cell_of(point, cutoff):
    return tuple(cell_index(x, cutoff) for x in point)


def _wrap(v):
    return (v + 2**31) % 2**32 - 2**31


def within_exactly(p, q, cutoff):
    """Whether the exact distance of p and q (no rounding) is at most the cutoff; a NaN difference
    never passes, and with an infinite cutoff every other pair does."""
    differences = [a - b for a, b in zip(p, q)]
    if any(math.isnan(d) for d in differences):
        return False
    if math.isinf(cutoff):
        return True
    if any(math.isinf(d) for d in differences):
        return False
    return sum((Fraction(a) - Fraction(b)) ** 2 for a, b in zip(p, q)) <= Fraction(cutoff) ** 2


def neighbor_groups(coords, cutoff):
    """{home cell: [(i, j, d), ...]} for the cells whose group is not empty."""
    if not cutoff > 0.0:
        return {}
    cells = {}
    for i, p in enumerate(coords):
        cells.setdefault(cell_of(p, cutoff), []).append(i)
    c2 = cutoff * cutoff
    plain = DBL_MIN <= c2 < math.inf
    groups = {}
    for home, members in cells.items():
        group = []
        for ox in (-1, 0, 1):
            for oy in (-1, 0, 1):
                for oz in (-1, 0, 1):
                    other = cells.get((_wrap(home[0] + ox), _wrap(home[1] + oy), _wrap(home[2] + oz)))
                    if other is None:
                        continue
                    for i in members:
                        for j in other:
                            if i >= j:
                                continue
                            dx, dy, dz = (coords[i][k] - coords[j][k] for k in range(3))
                            if plain:
                                d2 = (dx * dx + dy * dy) + dz * dz
                                if d2 <= c2:
                                    group.append((i, j, math.sqrt(d2)))
                            elif within_exactly(coords[i], coords[j], cutoff):
                                group.append((i, j, rescaled_norm((dx, dy, dz))))
        if group:
            groups[home] = group
    return groups


def split_groups(pairs, coords, cutoff):
    """The module's result split into runs by the cell of the lower index.

    Fails when one cell's pairs do not form a single contiguous run.
    """
    groups = {}
    previous = None
    for pair in pairs:
        home = cell_of(coords[pair[0]], cutoff)
        if home != previous:
            assert home not in groups, f"cell {home} appears in two runs"
            groups[home] = []
            previous = home
        groups[home].append(pair)
    return groups


def is_occluded(start, end, points, ignored, radius):
    """The geometric stages; `ignored` is a set of ints."""
    d = sub(end, start)
    length2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
    if length2 == 0.0:
        return False
    for i, p in enumerate(points):
        if i in ignored:
            continue
        t = (d[0] * (p[0] - start[0]) + d[1] * (p[1] - start[1]) + d[2] * (p[2] - start[2])) / length2
        if t <= 0.0 or t >= 1.0:
            continue
        q = (d[0] * t + start[0], d[1] * t + start[1], d[2] * t + start[2])
        if norm(sub(p, q)) <= radius:
            return True
    return False
