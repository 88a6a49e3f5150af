"""Drives every function of _zelnar_core, and zelnar.neighbor_arrays beside neighbor_pairs, with
generated arguments.

Arguments are built from generated plans: numbers of every accepted kind and
special float values, points and point lists in every accepted container
(lists, tuples, generators, ranges, maps, dict views, sets, numpy arrays of
many dtypes and layouts), wrong shapes and types, and objects whose hooks
lie about their length, raise (ordinary exceptions and interrupts), empty
the list being read or call back into the module.

A call whose arguments are all honest and valid must equal the pure-Python
reference model bit for bit; an honest invalid one must raise TypeError (or
the documented RuntimeError for an ignore index); a call that meets a hostile
hook may only return a value of the right type or raise a documented
exception: TypeError, the cast RuntimeError, or what the hook raised.
Run against the sanitizer build, anything else (a crash, a sanitizer report)
ends the run.

    python fuzz/fuzz_module.py --seconds 60 [--seed N]
"""

import argparse
import itertools
import warnings
import math
import random
import sys
import time
from pathlib import Path

import numpy as np
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import reference  # noqa: E402
from reference import same  # noqa: E402

import _zelnar_core as zc  # noqa: E402
import zelnar  # noqa: E402


class Boom(Exception):
    """Raised by hostile hooks."""


# What a hook may raise; each must reach the caller unchanged.
HOOK_ERRORS = [Boom, KeyboardInterrupt, MemoryError, RecursionError, SystemExit]


class Hostile(Exception):
    """Marks a plan whose outcome only the documented exceptions bound."""


class Expect(Exception):
    """Marks a plan whose conversion must raise `error` (a type)."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


def outcome_of_hook(error):
    """A hook raising `error` inside a number conversion: an ordinary
    exception is a failed match (TypeError), the others pass through."""
    return TypeError if error is Boom else error


# ---- numbers ---------------------------------------------------------------

SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
           0.3, 1.5, 2147483647.5, 2147483648.25, 1e160, 1e-160]
floats = st.one_of(st.sampled_from(SPECIAL), st.floats(allow_nan=True, allow_infinity=True),
                   st.floats(-100, 100), st.floats(-1e-3, 1e-3))
ints = st.one_of(st.integers(-5, 5), st.integers(-2**70, 2**70), st.sampled_from([2**1024, -2**1024]))

# A number plan: (kind, payload); plain value or None where it cannot convert.
number_plans = st.one_of(
    st.tuples(st.just("float"), floats),
    st.tuples(st.just("int"), ints),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("__float__"), floats),
    st.tuples(st.just("__index__"), st.integers(-2**40, 2**40)),
    st.tuples(st.just("np.float32"), st.floats(width=32, allow_nan=False)),
    st.tuples(st.just("np.int64"), st.integers(-2**63, 2**63 - 1)),
    st.tuples(st.just("invalid"), st.sampled_from(["1.0", b"1", None, 1j, [1.0], object()])),
    st.tuples(st.just("hostile"), st.tuples(st.sampled_from(["raise", "callback", "clear"]),
                                            st.sampled_from(HOOK_ERRORS), floats)),
)


def number_value(plan):
    kind, payload = plan
    if kind == "float":
        return float(payload)
    if kind in ("int", "__index__", "np.int64"):
        try:
            return float(payload)
        except OverflowError:
            return None
    if kind == "bool":
        return float(payload)
    if kind == "__float__":
        return payload
    if kind == "np.float32":
        return float(np.float32(payload))
    if kind == "invalid":
        return None
    action, error, value = payload
    if action == "raise":
        raise Expect(outcome_of_hook(error))
    if action == "callback":
        return value
    raise Hostile


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class HostileNumber:
    """A coordinate whose __float__ raises, calls into the module, or empties
    the list it was taken from (the innermost list being built)."""

    def __init__(self, action, error, value, owner):
        self.action, self.error, self.value, self.owner = action, error, value, owner

    def __float__(self):
        if self.action == "raise":
            raise self.error("hook")
        if self.action == "callback":
            zc.neighbor_pairs([[0, 0, 0], [self.value, 0, 0]], 1.0)
            zc.is_occluded([0, 0, 0], [1, 0, 0], [[0.5, 0, 0]], [0])
        elif self.owner:
            self.owner[0].clear()
        return self.value


def make_number(plan, owner):
    kind, payload = plan
    if kind in ("float", "int", "bool", "invalid"):
        return payload
    if kind == "__float__":
        return FloatLike(payload)
    if kind == "__index__":
        return IndexLike(payload)
    if kind == "np.float32":
        return np.float32(payload)
    if kind == "np.int64":
        return np.int64(payload)
    return HostileNumber(*payload, owner)


# ---- containers ------------------------------------------------------------

class LyingSeq:
    """A sequence whose __len__ answers from a script and whose items may go."""

    def __init__(self, items, answers, shrink):
        self.items, self.answers, self.shrink, self.calls = list(items), answers, shrink, 0

    def __len__(self):
        answer = self.answers[min(self.calls, len(self.answers) - 1)]
        self.calls += 1
        if self.shrink:
            del self.items[len(self.items) // 2:]
        if isinstance(answer, type):
            raise answer("len")
        return answer

    def __getitem__(self, k):
        return self.items[k]


class RaisingIter(list):
    def __init__(self, items, error, at):
        super().__init__(items)
        self.error, self.at = error, at

    def __iter__(self):
        for k, item in enumerate(list.__iter__(self)):
            if k == self.at:
                raise self.error("iter")
            yield item


HONEST_CONTAINERS = ["list", "tuple", "generator", "map", "dict_keys", "list_subclass"]
container_plans = st.one_of(
    st.tuples(st.sampled_from(HONEST_CONTAINERS)),
    st.tuples(st.just("lying"), st.lists(st.one_of(st.sampled_from([3, 3, 0, 1, 2, 4, 64, -1]), st.integers(0, 70),
                                                   st.sampled_from(HOOK_ERRORS)), min_size=1, max_size=3),
              st.booleans()),
    st.tuples(st.just("raising_iter"), st.sampled_from(HOOK_ERRORS), st.integers(0, 4)),
)


def make_container(plan, items):
    kind = plan[0]
    if kind == "list":
        return list(items)
    if kind == "tuple":
        return tuple(items)
    if kind == "generator":
        return (x for x in items)
    if kind == "map":
        return map(lambda x: x, items)
    if kind == "dict_keys":
        # Keys must be distinct and hashable; otherwise fall back to a list.
        try:
            keys = dict.fromkeys(items)
            if len(keys) == len(items):
                return keys.keys()
        except TypeError:
            pass
        return list(items)
    if kind == "list_subclass":
        return type("Points", (list,), {})(items)
    if kind == "lying":
        return LyingSeq(items, plan[1], plan[2])
    return RaisingIter(items, plan[1], plan[2])


def visible_items(plan, items):
    """The items a reader of this container meets after asking its length
    once; raises Expect where asking the length raises."""
    if plan[0] != "lying":
        return list(items)
    first = plan[1][0]
    if isinstance(first, type):
        raise Expect(first)
    if first < 0:
        raise Expect(ValueError)
    return list(items[: len(items) // 2]) if plan[2] else list(items)


def first_length(plan, items):
    return plan[1][0] if plan[0] == "lying" else len(items)


# ---- points and point lists ------------------------------------------------

NP_DTYPES = ["float64", "float32", "int64", "int32", "int16", "int8", "uint64", "uint32", "uint8", "float16",
             ">f8", "complex128", "bool", "object"]

point_plans = st.one_of(
    st.tuples(st.just("seq"), container_plans, st.lists(number_plans, min_size=2, max_size=4)),
    st.tuples(st.just("array"), st.sampled_from(NP_DTYPES), st.lists(st.floats(-100, 100), min_size=3, max_size=3),
              st.sampled_from(["row", "strided", "reversed"])),
    st.tuples(st.just("invalid"), st.sampled_from(["abc", b"abc", None, 3.0, {0: 1, 1: 2, 2: 3}])),
)

point_list_plans = st.one_of(
    st.tuples(st.just("seq"), container_plans, st.lists(point_plans, max_size=6)),
    st.tuples(st.just("array"), st.sampled_from(NP_DTYPES),
              st.lists(st.lists(st.floats(-50, 50), min_size=3, max_size=3), max_size=12),
              st.sampled_from(["C", "F", "every_second", "reversed", "matrix"])),
    st.tuples(st.just("invalid"), st.sampled_from(["abc", None, 1.0, [1.0, 2.0, 3.0]])),
)


def array_values(dtype, rows):
    a = np.array(rows, dtype=float) if rows else np.zeros((0, 3))
    if np.dtype(dtype).kind == "u":
        a = np.abs(a)
    return a.astype(dtype)


def plain_point(plan):
    """The three floats the point converts to; None where it cannot; raises
    Expect where it must raise, Hostile where a hook leaves it open."""
    kind = plan[0]
    if kind == "invalid":
        return None
    if kind == "array":
        _, dtype, values, _ = plan
        if dtype in ("complex128", "object"):
            raise Hostile  # numpy's own conversions of these: outcome bounded only
        return [float(x) for x in array_values(dtype, [values])[0]]
    _, container, items = plan
    visible = visible_items(container, items)
    # A point's length is asked once, then items 0, 1, 2 read by index, each
    # converted as it is read.
    if first_length(container, items) != 3:
        # A generator is made into a tuple first: its items are all there.
        return None
    values = []
    for k in range(3):
        if k >= len(visible):
            raise Expect(IndexError)
        value = number_value(visible[k])
        if value is None:
            return None
        values.append(value)
    return values


def make_point(plan, owner=None):
    kind = plan[0]
    if kind == "invalid":
        return plan[1]
    if kind == "array":
        _, dtype, values, layout = plan
        a = array_values(dtype, [values])
        if layout == "row":
            return a[0]
        if layout == "strided":
            return np.repeat(a, 2, axis=1)[0, ::2]
        return array_values(dtype, [values[::-1]])[0, ::-1]
    _, container, items = plan
    holder = [None]
    built = [make_number(item, owner) for item in items]
    point = make_container(container, built)
    holder[0] = point
    return point


# A neighbour search whose points share cells with a saturated index: a cloud
# 2^gap cutoffs or more from the origin (on some axes), with duplicates and
# partners at about the cutoff, mixed with NaN or infinite points, points at
# the 32-bit cell wrap, or ordinary points. (seed, cutoff exponent, gap, count, mix).
crowded_plans = st.tuples(st.just("crowded"), st.integers(0, 2**32), st.integers(-1000, 880),
                          st.integers(31, 120), st.integers(40, 160),
                          st.sampled_from(["plain", "nan", "inf", "wrap", "ordinary"]))


def crowded_cutoff(plan):
    _, seed, exponent, _, _, _ = plan
    return math.ldexp(random.Random(seed).uniform(1.0, 2.0), exponent)


def crowded_points(plan):
    _, seed, exponent, gap, count, mix = plan
    rng = random.Random(seed)
    cutoff = math.ldexp(rng.uniform(1.0, 2.0), exponent)
    far = [math.ldexp(rng.choice([-1.0, 1.0]), exponent + gap) if rng.random() < 0.8 else 0.0 for _ in range(3)]
    spread = cutoff * rng.uniform(1.0, 8.0)
    points = [[c + rng.uniform(0.0, spread) for c in far] for _ in range(count)]
    points += [list(rng.choice(points)) for _ in range(count // 8)]
    for _ in range(count // 4):
        p, axis = rng.choice(points), rng.randrange(3)
        q = list(p)
        q[axis] += cutoff * (1.0 + rng.choice([-1, 0, 1, 2]) * 2.0**-52)
        points.append(q)
    extra = {"plain": [], "nan": [[math.nan, 0.0, 1.0], [far[0], math.nan, far[2]]],
             "inf": [[math.inf, far[1], far[2]], [-math.inf, 0.0, 0.0], [far[0], far[1], math.inf]],
             "wrap": [[cutoff * (2.0**31 - rng.uniform(0.0, 1.5)), far[1], far[2]],
                      [cutoff * (2.0**31 + rng.uniform(0.0, 1.5)), far[1], far[2]],
                      [-cutoff * (2.0**31 + rng.uniform(0.0, 1.5)), far[1], far[2]]],
             "ordinary": [[rng.uniform(0.0, 3.0 * cutoff) for _ in range(3)]]}[mix]
    points += [list(rng.choice(extra)) for _ in range(count // 5)] if extra else []
    rng.shuffle(points)
    return points


# Lattices with duplicates (a crystal read twice, or random points repeated),
# cutoffs far below their spacing: (seed, side, spacing per axis, how the
# duplicates come, cutoff).
lattice_plans = st.tuples(st.just("lattice"), st.integers(0, 2**32), st.integers(4, 9),
                          st.sampled_from([(1.0, 1.0, 1.0), (1.0, 0.02, 0.02), (0.5, 3.0, 0.02)]),
                          st.sampled_from(["twice", "random"]), st.sampled_from([1e-9, 1e-11, 2.0**-30]))


def lattice_points(plan):
    _, seed_, side, spacing, duplicates, _ = plan
    rng = random.Random(seed_)
    points = [[i * spacing[0], j * spacing[1], k * spacing[2]]
              for i in range(side) for j in range(side) for k in range(side)]
    if duplicates == "twice":
        return points + [list(p) for p in points[::7]]
    points += [list(rng.choice(points)) for _ in range(len(points) // 7)]
    rng.shuffle(points)
    return points


# Crowded saturated cells side by side: cells on a y-z grid of unit cells,
# each with its points spread along x far from the origin (2^far cutoffs),
# a close pair and a partner at about the cutoff in each; some cells hold
# only a few points, beside crowded ones or not. Or cells two apart, each
# binned again as a group of its own, enough of them (four times as many
# along each axis) to fill more than one batch: (seed, cells along y, along
# z, points in a crowded cell, far, apart).
cells_plans = st.tuples(st.just("cells"), st.integers(0, 2**32), st.integers(1, 3), st.integers(1, 2),
                        st.integers(15, 70), st.integers(32, 70), st.booleans())


def cells_points(plan):
    _, seed_, ny, nz, per_cell, far, apart = plan
    rng = random.Random(seed_)
    base = math.ldexp(1.0, far)
    step = 3 if apart else 1
    points = []
    for y in range(ny * (4 if apart else 1)):
        for z in range(nz * (4 if apart else 1)):
            count = per_cell if rng.random() < 0.6 else rng.randint(2, 6)
            cell = [[base + rng.uniform(0.0, 30.0), step * y + rng.random(), step * z + rng.random()]
                    for _ in range(count)]
            cell.append([cell[0][0] + 0.25, cell[0][1], cell[0][2]])
            cell.append([cell[1][0], cell[1][1] + 1.0 + rng.choice([-1, 0, 1]) * 2.0**-52, cell[1][2]])
            points += cell
    rng.shuffle(points)
    return points


# A crowded saturated cell (a hub) beside neighbours of random sizes, across
# the 32-bit wrap where the hub's axes saturate, or a far slab: (seed, hub
# saturated on x or on every axis, hub points, largest neighbour, extent
# along x). Coordinates are multiples of 2^-12, cutoff 1.
hub_plans = st.tuples(st.just("hub"), st.integers(0, 2**32), st.sampled_from(["line", "corner", "slab"]),
                      st.integers(20, 200), st.integers(0, 60), st.sampled_from([4.0, 30.0, 200.0]))


def hub_points(plan):
    _, seed_, shape, hub, largest, extent = plan
    rng = random.Random(seed_)
    far = 2.0**40
    if shape == "slab":
        return [[far + math.floor(rng.uniform(0.0, extent) * 4096.0) / 4096.0, rng.uniform(0.0, 3.0),
                 rng.uniform(0.0, 3.0)] for _ in range(hub + largest)]
    corner = ["far", 1, 1] if shape == "line" else ["far", "far", "far"]
    edge = {-1: 2147483647.0, 0: far, 1: -2147483647.0}
    points = []
    for offset in itertools.product((-1, 0, 1), repeat=3):
        count = hub if offset == (0, 0, 0) else rng.randint(0, largest)
        for _ in range(count):
            p = []
            for axis, (kind, o) in enumerate(zip(corner, offset)):
                spread = extent if axis == 0 and kind == "far" and o == 0 else 1.0
                local = math.floor(rng.uniform(0.0, spread) * 4096.0) / 4096.0
                p.append(local + (edge[o] if kind == "far" else kind + o))
            points.append(p)
    rng.shuffle(points)
    return points


# Pairs decided on their exact distance where the squared cutoff overflows:
# a line or a plane of points 2^1000 apart with a jitter of 2^-1000 across
# (none on some points, which then lie exactly the cutoff apart), points a
# few subnormals apart beside points at 1e300 (cutoff 1e300), 3-4-5
# triangles at 2^600 whose two legs carry rounding errors that cancel or
# nearly do, or a duplicate hunt (triplets of a point, its copy and a point
# 0.9 cutoff along x, up to 2^40 cutoffs from the origin) with a cutoff from
# subnormal to 2^900, or pairs near a cutoff c = m 2^E with components,
# differences and rounding errors either side of the first exact decision's
# limits (2^(E - 8), 2^(E - 64), 2^(E - 60), 2^(E - 126), and cutoffs either
# side of 2^-960), or 3-4-5 triangles at 2^600 pushed off the tie by
# rounding errors with bits below 2^-60 of the cutoff, on either side of the
# bound that truncating them allows (about 2^-54 of the cutoff's square), or
# pairs near a cutoff below 2^-960 beside a component, as large as 1e300,
# that both points share: (seed, family, count).
exact_plans = st.tuples(st.just("exact"), st.integers(0, 2**32),
                        st.sampled_from(["line", "plane", "across", "cancel", "hunt", "limits", "truncated",
                                         "tiny"]),
                        st.integers(2, 120))


def exact_points(plan):
    _, seed_, family, count = plan
    rng = random.Random(seed_)
    if family == "line":
        return [[k * 2.0**1000 + rng.choice([0.0, 2.0**948]), rng.uniform(-1.0, 1.0) * 2.0**-1000, 0.0]
                for k in range(count)]
    if family == "cancel":
        points = []
        for k in range(count // 2 + 1):
            t = 2.0**-200 * rng.choice([1.0, 1.0 + rng.randint(1, 64) * 2.0**-40])
            nudge = rng.choice([0.0, 2.0**-240, -(2.0**-240)])
            z = k * 16 * 2.0**600
            points += [[4 * t, -3 * 2.0**-200 + nudge, z], [-3 * 2.0**600, -4 * 2.0**600, z]]
        return points[:count]
    if family == "hunt":
        cutoff = exact_cutoff(plan)
        points = []
        for _ in range(count // 3 + 1):
            p = [rng.uniform(0.0, 2.0**40) * cutoff for _ in range(3)]
            points += [p, list(p), [p[0] + 0.9 * cutoff, p[1], p[2]]]
        return points[:count]
    if family == "limits":
        cutoff = exact_cutoff(plan)
        e = math.frexp(cutoff)[1] - 1
        sizes = [0.0, math.ldexp(1.0, e - 8), math.ldexp(1.0, e - 126), math.ldexp(1.0, e - 60),
                 math.ldexp(1.0, e - 64), 1.5 * math.ldexp(1.0, e - 60)]

        def near(x):
            return rng.choice([x, math.nextafter(x, 0.0), math.nextafter(x, math.inf)]) * rng.choice([1, -1])

        points = []
        for k in range(count // 2 + 1):
            a = [near(rng.choice(sizes + [cutoff * rng.uniform(-3, 3)])) + 10 * k * cutoff, near(rng.choice(sizes)),
                 near(rng.choice(sizes))]
            direction = rng.choice([(1, 0, 0), (0.6, 0.8, 0), (3, 4, 12), (0, 1, 0)])
            length = math.sqrt(sum(d * d for d in direction))
            stretch = 1.0 + rng.randint(-3, 3) * 2.0**-52
            b = [x + d / length * cutoff * stretch for x, d in zip(a, direction)]
            b[rng.randrange(3)] += near(rng.choice([0.0, math.ldexp(1.0, e - 64), math.ldexp(1.0, e - 61)]))
            points += [a, b]
        return points[:count]
    if family == "truncated":
        def error():
            return rng.choice([1, -1]) * math.ldexp(rng.uniform(1.0, 2.0), rng.randint(540, 547))

        points = []
        for k in range(count // 2 + 1):
            z = k * 16 * 2.0**600
            points += [[error(), rng.choice([0.0, error()]), z], [-3 * 2.0**600, -4 * 2.0**600, z]]
        return points[:count]
    if family == "tiny":
        cutoff = exact_cutoff(plan)
        points = []
        for k in range(count // 2 + 1):
            shared = rng.choice([1e300, -(2.0**-900), 0.0])
            a = [10 * k * cutoff + rng.choice([0.0, 5e-324, cutoff * rng.uniform(-3, 3)]), shared,
                 rng.choice([0.0, -5e-324, cutoff * rng.uniform(-3, 3)])]
            direction = rng.choice([(1, 0), (0.6, 0.8), (3, 4)])
            length = math.hypot(*direction)
            stretch = 1.0 + rng.randint(-3, 3) * 2.0**-52
            points += [a, [a[0] + direction[0] / length * cutoff * stretch, shared,
                           a[2] + direction[1] / length * cutoff * stretch]]
        return points[:count]
    if family == "plane":
        side = math.isqrt(count - 1) + 1
        return [[i * 2.0**1000, j * 2.0**1000 + rng.choice([0.0, 2.0**948]),
                 rng.choice([0.0, rng.uniform(-1.0, 1.0) * 2.0**-1000])]
                for i in range(side) for j in range(side)][:count]
    return [[k * 5e-324, 0.0, 0.0] for k in range(count)] + [[1e300, rng.choice([0.0, 5e-324]), 0.0]
                                                            for _ in range(count)]


def exact_cutoff(plan):
    if plan[2] == "hunt":
        return random.Random(plan[1]).choice([2.0**-1060, 1.5 * 2.0**-1040, 2.0**-700, 2.0**600, 2.0**900])
    if plan[2] == "limits":
        return random.Random(plan[1]).choice([2.0**-960, math.nextafter(2.0**-960, 0.0), 1.5 * 2.0**520,
                                              2.0**600, 1.7 * 2.0**1000])
    if plan[2] == "tiny":
        return random.Random(plan[1]).choice([2.0**-961, 1.5 * 2.0**-1000, 1.3 * 2.0**-1022, 3 * 2.0**-1060])
    return {"across": 1e300, "cancel": 5 * 2.0**600, "truncated": 5 * 2.0**600}.get(plan[2], 2.0**1000)


# Points with infinite coordinates and an infinite cutoff: (seed, count).
infinite_plans = st.tuples(st.just("infinite"), st.integers(0, 2**32), st.integers(2, 150))


def infinite_points(plan):
    _, seed_, count = plan
    rng = random.Random(seed_)
    values = [math.inf, -math.inf, math.inf, 0.0, 1.0, -2.5, 1e308, math.nan]
    return [[rng.choice(values) for _ in range(3)] for _ in range(count)]


# The clouds made for the neighbour search: plan kind -> (points, cutoff).
SEARCH_CLOUDS = {
    "crowded": (lambda plan: crowded_points(plan), lambda plan: crowded_cutoff(plan)),
    "lattice": (lattice_points, lambda plan: plan[5]),
    "cells": (cells_points, lambda plan: 1.0),
    "infinite": (infinite_points, lambda plan: math.inf),
    "hub": (hub_points, lambda plan: 1.0),
    "exact": (exact_points, exact_cutoff),
}


def plain_point_list(plan):
    kind = plan[0]
    if kind == "invalid":
        return None
    if kind in SEARCH_CLOUDS:
        return SEARCH_CLOUDS[kind][0](plan)
    if kind == "array":
        _, dtype, rows, layout = plan
        if dtype in ("complex128", "object") or layout == "matrix":
            raise Hostile
        a = array_values(dtype, rows)
        if layout == "every_second":
            a = a[::2]
        elif layout == "reversed":
            a = a[::-1]
        return [[float(x) for x in row] for row in a]
    _, container, points = plan
    # The length is asked (a hint only), then the items are iterated.
    visible = visible_items(container, points)
    plains = []
    for k, point in enumerate(visible):
        if container[0] == "raising_iter" and k == container[2]:
            raise Expect(container[1])
        value = plain_point(point)
        if value is None:
            return None
        plains.append(value)
    return plains


def make_point_list(plan):
    kind = plan[0]
    if kind == "invalid":
        return plan[1]
    if kind in SEARCH_CLOUDS:
        return SEARCH_CLOUDS[kind][0](plan)
    if kind == "array":
        _, dtype, rows, layout = plan
        a = array_values(dtype, rows)
        if layout == "F":
            return np.asfortranarray(a)
        if layout == "every_second":
            return a[::2]
        if layout == "reversed":
            return a[::-1]
        if layout == "matrix":
            return np.asmatrix(a) if a.size else a
        return a
    _, container, points = plan
    owner = [None]
    built = [make_point(p, owner) for p in points]
    result = make_container(container, built)
    owner[0] = result if isinstance(result, list) else None
    return result


# ---- the calls -------------------------------------------------------------

scalar_plans = number_plans
ignore_plans = st.one_of(
    st.just(("none",)),
    st.tuples(st.just("list"), st.lists(st.one_of(st.integers(-3, 12), st.integers(-2**40, 2**40),
                                                   st.sampled_from([True, 1.0, "1", None])), max_size=6)),
    st.tuples(st.just("raising_iter"), st.sampled_from(HOOK_ERRORS), st.integers(0, 3)),
)


def plain_ignore(plan):
    if plan[0] == "none":
        return set()
    if plan[0] == "raising_iter":
        raise Expect(plan[1])
    out = set()
    for item in plan[1]:
        if isinstance(item, float) or not isinstance(item, int) or not -2**31 <= item < 2**31:
            return None
        out.add(int(item))
    return out


def make_ignore(plan):
    if plan[0] == "none":
        return None
    if plan[0] == "raising_iter":
        return RaisingIter([0, 1, 2, 3], plan[1], plan[2])
    return list(plan[1])


FUNCTIONS = {
    "distance": (["point", "point"], lambda a, b: reference.distance(a, b)),
    "angle": (["point", "point", "point"], lambda a, b, c: reference.angle(a, b, c)),
    "centroid": (["points"], lambda p: reference.centroid(p)),
    "plane_normal": (["points"], lambda p: reference.plane_fit(p)[0]),
    "plane_fit": (["points"], lambda p: reference.plane_fit(p)),
    "point_plane_offset": (["point", "point", "point"], lambda a, b, c: reference.point_plane_offset(a, b, c)),
    "neighbor_pairs": (["points", "scalar"], None),
    "is_occluded": (["point", "point", "points", "ignore", "scalar"], None),
}
PLANS = {"point": point_plans, "points": point_list_plans, "scalar": scalar_plans, "ignore": ignore_plans}
PLAIN = {"point": plain_point, "points": plain_point_list, "scalar": number_value, "ignore": plain_ignore}
MAKE = {"point": make_point, "points": make_point_list, "scalar": lambda p: make_number(p, None),
        "ignore": make_ignore}
RESULT_TYPES = {"distance": float, "angle": float, "centroid": tuple, "plane_normal": tuple, "plane_fit": tuple,
                "point_plane_offset": float, "neighbor_pairs": list, "is_occluded": bool}


def expected_outcome(name, kinds, plans):
    """('value', v), ('raises', types) or ('bounded',)."""
    plains = [None] * len(kinds)
    hostile = False
    # The binding converts from left to right; ignore_indices is walked by
    # the kernel, after all the others.
    order = sorted(range(len(kinds)), key=lambda k: kinds[k] == "ignore")
    for position in order:
        kind, plan = kinds[position], plans[position]
        try:
            value = PLAIN[kind](plan)
        except Hostile:
            hostile = True
            value = "hostile"
        except Expect as expect:
            if hostile:
                return ("bounded",)
            return ("raises", (expect.error,))
        if value is None and not hostile:
            # Conversion stops at the first argument that fails.
            return ("raises", (RuntimeError,) if kind == "ignore" else (TypeError,))
        plains[position] = value
    if hostile:
        return ("bounded",)
    if name == "neighbor_pairs":
        return ("value", reference.neighbor_groups(*plains))
    if name == "is_occluded":
        start, end, points, ignored, radius = plains
        return ("value", reference.is_occluded(start, end, points, ignored, radius))
    return ("value", FUNCTIONS[name][1](*plains))


def check(name, kinds, plans):
    args = [MAKE[kind](plan) for kind, plan in zip(kinds, plans)]
    outcome = expected_outcome(name, kinds, plans)
    try:
        result = getattr(zc, name)(*args)
    except (TypeError, RuntimeError, IndexError, ValueError, *HOOK_ERRORS) as error:
        if outcome[0] == "value":
            raise AssertionError(f"{name} raised {error!r} for valid arguments") from error
        if outcome[0] == "raises":
            assert isinstance(error, outcome[1]), (name, error, outcome)
            if type(error) is RuntimeError:
                assert str(error).startswith("Unable to cast Python instance of type "), error
        elif type(error) in (RuntimeError, ValueError):
            assert str(error).startswith("Unable to cast Python instance of type ") or "len" in str(error) or \
                "__len__" in str(error), (name, error)
        return
    assert type(result) is RESULT_TYPES[name], (name, result)
    if outcome[0] == "raises":
        raise AssertionError(f"{name} returned {result!r} for invalid arguments")
    if outcome[0] == "value":
        expected = outcome[1]
        if name == "neighbor_pairs":
            points, cutoff = (PLAIN[k](p) for k, p in zip(kinds, plans))
            groups = reference.split_groups(result, points, cutoff)
            assert groups.keys() == expected.keys(), (points, cutoff)
            for cell, group in groups.items():
                assert same(group, expected[cell]), (points, cutoff, cell)
            # The array form of the same search, from arguments made anew: the same pairs, in the
            # same order, with the same bits.
            i, j, d = zelnar.neighbor_arrays(*[MAKE[kind](plan) for kind, plan in zip(kinds, plans)])
            assert same(list(zip(i.tolist(), j.tolist(), d.tolist())), result), (points, cutoff)
        else:
            assert same(result, expected), (name, result, expected)


@st.composite
def calls(draw):
    name = draw(st.sampled_from(sorted(FUNCTIONS)))
    kinds = FUNCTIONS[name][0]
    if name == "neighbor_pairs" and draw(st.booleans()):
        cloud = draw(st.one_of(crowded_plans, lattice_plans, cells_plans, infinite_plans, hub_plans,
                                  exact_plans))
        return name, kinds, [cloud, ("float", SEARCH_CLOUDS[cloud[0]][1](cloud))]
    return name, kinds, [draw(PLANS[kind]) for kind in kinds]


def run(seconds, first_seed):
    deadline = time.monotonic() + seconds
    rounds = 0
    examples = [0]

    @settings(max_examples=300, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(calls())
    def one(call):
        examples[0] += 1
        check(*call)

    while time.monotonic() < deadline:
        seed(first_seed + rounds)(one)()
        rounds += 1
    print(f"fuzz: {examples[0]} calls in {rounds} rounds from seed {first_seed}, none misbehaved")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    options = parser.parse_args()
    # numpy's conversion warnings (complex to real, deprecated matrices) are
    # expected of the arrays it is given.
    warnings.simplefilter("ignore")
    run(options.seconds, options.seed)


if __name__ == "__main__":
    main()
