"""The neighbour search's work, counted (not timed) on hostile shapes: every point enters the fine
grid at most once, and the candidate tests and exact decisions per point do not grow with the cloud.

The counts come from the search built with its work counted (work_counts.py builds that test-only
module); the shipped modules count nothing.
"""

import math

import numpy as np
import pytest

import _zelnar_core as zc
import hub_clouds
import work_counts
from reference import same

LINE, CORNER = ("far", 1, 1), ("far", "far", "far")


@pytest.fixture(scope="module")
def module():
    return work_counts.load()


@pytest.fixture(scope="module")
def counted(module):
    return module.search_work


def _hub(n, corner, neighbours):
    # About four neighbours a point within the hub: one point per unit volume.
    return hub_clouds.hub_cloud(n, n, corner, neighbours, float(n))


SHAPES = {
    "hub beside 8 saturated cells": lambda n: _hub(n, LINE, hub_clouds.saturated_neighbours(LINE, n // 4)),
    "hub beside 18 saturated cells": lambda n: _hub(n, CORNER, hub_clouds.saturated_neighbours(CORNER, n // 8)),
    "hub beside 26 cells of 24": lambda n: _hub(n, LINE, hub_clouds.all_neighbours(24)),
    "hub beside 26 cells of 1": lambda n: _hub(n, LINE, hub_clouds.all_neighbours(1)),
    "slab": lambda n: hub_clouds.slab(n, n, n / 8.0),
    "far line": lambda n: np.column_stack([hub_clouds.FAR + np.arange(n) * 0.5, np.zeros(n), np.zeros(n)]),
}


def _per_point(work):
    return work["candidates"] / (work["points"] + work["pairs"])


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_work_per_point_does_not_grow(counted, shape):
    small, large = counted(shape(2_000), 1.0), counted(shape(16_000), 1.0)
    for work in (small, large):
        assert work["fine_points"] <= work["points"]
        assert _per_point(work) < 12
    assert _per_point(large) <= 1.25 * _per_point(small)


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_fewer_parts_give_the_same_pairs(module, shape):
    # The counted build splits the fine grid's pairs 16 ways as they arrive, not 4096: parts of
    # thousands of pairs, sorted by keys of over 12 bits, which the shipped module meets only in
    # clouds of some 600,000 fine home points. The same pairs, in the same order, bit for bit.
    cloud = shape(2_000)
    result = module.pairs(cloud, 1.0)
    assert same(result, zc.neighbor_pairs(cloud, 1.0))
    assert len(result) > 1000


def test_a_hub_beside_cells_of_every_size(counted):
    # Below, at and beyond every point where a home cell chooses between
    # comparing and binning: no home point compares with the whole hub.
    hub = 3_000
    for size in range(1, 201):
        work = counted(_hub(hub, LINE, hub_clouds.all_neighbours(size)), 1.0)
        assert work["fine_points"] <= work["points"]
        assert work["candidates"] < 12 * (work["points"] + work["pairs"]), size


def test_cells_beside_a_hub_drop_its_earlier_points_as_the_plain_scan_does(counted):
    # A dense hub whose points come first, beside saturated cells, with the first fine home's first
    # point half a cell off the cells' bounds (it centres the fine grid). The twin, moved to
    # ordinary cells, drops the hub's cells whole from its neighbours' scans (all their points come
    # before); the fine grid does the same only where its cells hold one cell's points each (they
    # take the cells' own bounds on the axes that do not saturate): 22 % more candidates otherwise.
    cloud = hub_clouds.hub_cloud(7, 4_000, LINE, hub_clouds.saturated_neighbours(LINE, 1_000), 100.0)
    cloud = cloud[np.argsort((np.floor(cloud[:, 1]) * 3 + np.floor(cloud[:, 2])) != 4, kind="stable")]
    cloud = np.concatenate([[[hub_clouds.FAR + 0.5, 0.5, 0.5]], cloud])
    twin = cloud - [hub_clouds.FAR, 0.0, 0.0]
    work, plain = counted(cloud, 1.0), counted(twin, 1.0)
    assert work["pairs"] == plain["pairs"] > 100_000
    assert work["candidates"] < 1.05 * plain["candidates"]


@pytest.mark.parametrize("n", [2_000, 16_000])
def test_exact_decisions_only_near_the_cutoff(counted, n):
    # A line of points 2^1000 apart, a jitter of 2^-1000 across: the squared
    # cutoff overflows, every neighbouring pair lies within a rounding of
    # the cutoff and is decided exactly, and no other candidate is.
    rng = np.random.default_rng(n)
    line = np.column_stack([np.arange(n) * 2.0**1000, rng.uniform(-1.0, 1.0, n) * 2.0**-1000, np.zeros(n)])
    work = counted(line, 2.0**1000)
    assert work["exact_decisions"] == n - 1
    assert work["candidates"] < 4 * n
    assert work["pairs"] == 0


def test_work_of_a_plain_cloud_is_not_counted_as_fine(counted):
    cloud = np.random.default_rng(0).uniform(0.0, 10.0, (2_000, 3))
    work = counted(cloud, 1.0)
    assert work["fine_points"] == 0 and work["exact_decisions"] == 0
    assert work["pairs"] > 0 and math.isfinite(_per_point(work))


def _beside_crowded(small, crowded, lone, groups=40):
    # Rows of saturated cells along x (2^40 on, 10^6 long): `small` points between a cell of
    # `crowded` and one of `lone` (none where 0), the three side by side on y, an empty cell
    # between rows.
    rng = np.random.default_rng(small * 1000 + crowded + lone)
    parts = []
    for row in range(groups):
        for dy, count in ((0, lone), (1, small), (2, crowded)):
            parts.append(np.column_stack([hub_clouds.FAR + rng.uniform(0.0, 1e6, count),
                                          4 * row + dy + rng.uniform(0.0, 1.0, count),
                                          rng.uniform(0.0, 1.0, count)]))
    return np.concatenate(parts)


@pytest.mark.parametrize("small, crowded, lone", [(20, 492, 0), (20, 491, 1), (20, 480, 12), (1, 511, 0),
                                                  (40, 400, 0)])
def test_few_points_beside_a_crowded_cell_go_through_its_fine_grid(module, counted, small, crowded, lone):
    # The crowded cells go through the fine grid, which bins the small cells beside them too: the
    # small cells' points are looked up there, not compared with every point of the crowded cell
    # (20 beside 492 made 21 candidates a point that way), even where a lone point beside them
    # is binned for it.
    cloud = _beside_crowded(small, crowded, lone)
    work = counted(cloud, 1.0)
    assert work["fine_points"] == work["points"]
    assert _per_point(work) < 2
    assert same(module.pairs(cloud, 1.0), zc.neighbor_pairs(cloud, 1.0))
