// Which home cells of the neighbour search go through the fine grid of its
// crowded saturated cells (saturated_cells.hpp), and for which of their
// neighbours: the plan the whole call's one fine grid is built from.
//
// A home cell uses the fine grid for the offsets where it or the neighbour
// is saturated, when the points of all such neighbours are more than 512,
// or when comparing its points with them would cost more than binning both
// (24 comparisons cost about one point binned and its fine neighbours
// scanned, counting only the binning's own passes). So a home that compares
// directly compares each of its points with at most 512 others, however
// crowded the cloud; and since every point is binned once whatever uses it,
// binning costs at most one pass over the points. 512 comparisons cost
// about what a point costs all told in the fine grid, with its share of the
// sort and of putting the pairs into order (measured: cells of 6 points,
// 54 to a neighbourhood, took 2.5 times as long through the fine grid as
// compared directly).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/sparse_neighbourhood.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// Comparing a home point with this many points costs about as much as
// binning a point into the fine grid and scanning its fine neighbours.
constexpr std::int64_t comparisons_per_point = 24;

// Beyond this many points in its saturated neighbours, a home cell always
// goes through the fine grid (see above).
constexpr std::int64_t most_compared = 512;

// The offsets (bit s for the s-th) whose pairs with the home cell `home`
// (of `homes` points, its neighbourhood `cells`) go through the fine grid:
// none unless the cutoff is finite and the rule above picks the fine grid;
// then every occupied offset where the home or the neighbour is saturated.
std::uint32_t fine_mask(double cutoff, const CellKey& home, std::int32_t homes,
                        const Runs<27>& cells) {
    if (!std::isfinite(cutoff)) {
        return 0;
    }
    const bool home_saturated = saturated_key(home);
    std::uint32_t mask = 0;
    std::int64_t others = 0;
    for (int s = 0; s < 27; ++s) {
        const std::int32_t count = cells.end[s] - cells.begin[s];
        if (count > 0 && (home_saturated || saturated_key(neighbour_key(home, s)))) {
            mask |= std::uint32_t{1} << s;
            others += count;
        }
    }
    const bool fine = others > most_compared ||
                      std::int64_t{homes} * others > comparisons_per_point * (homes + others);
    return fine ? mask : 0;
}

// A home cell that uses the fine grid.
struct FineHome {
    std::size_t cell;
    std::uint32_t mask; // from fine_mask
    std::int32_t local; // the first of its points' places among the fine homes' points
};

struct FinePlan {
    std::vector<FineHome> homes;     // in cell order
    std::vector<std::size_t> others; // the cells at a fine offset of some home, each once
    std::vector<std::int32_t> slot;  // per cell, its place among the homes, or -1
    std::vector<std::uint8_t> other; // per cell, whether it is among the others
    std::int32_t home_points = 0;
};

// The cell whose run of sorted points starts at `begin`.
std::size_t cell_starting_at(const std::vector<Cell>& cells, std::int32_t begin) {
    const auto cell = std::lower_bound(cells.begin(), cells.end(), begin,
                                       [](const Cell& c, std::int32_t at) { return c.begin < at; });
    return static_cast<std::size_t>(cell - cells.begin());
}

// The plan for the whole call, from one sweep over the cells: only cells at
// or next to an end of the 32-bit range can be or meet a saturated cell.
FinePlan plan_fine_grid(const std::vector<Cell>& cells, double cutoff, WorkMeter& meter) {
    FinePlan plan;
    plan.slot = filled<std::int32_t>(cells.size(), meter, -1);
    plan.other = filled<std::uint8_t>(cells.size(), meter, 0);
    SparseNeighbourhoods ahead(cells, meter);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        meter.add(1);
        const Cell& cell = cells[c];
        if (!near_end(cell.key)) {
            continue;
        }
        const Neighbourhood hood = ahead.find(cell);
        const std::uint32_t mask = fine_mask(cutoff, cell.key, cell.end - cell.begin, hood.cells);
        if (mask == 0) {
            continue;
        }
        plan.slot[c] = static_cast<std::int32_t>(plan.homes.size());
        plan.homes.push_back({c, mask, plan.home_points});
        plan.home_points += cell.end - cell.begin;
        for (int s = 0; s < 27; ++s) {
            if ((mask >> s & 1U) != 0) {
                const std::size_t other = cell_starting_at(cells, hood.cells.begin[s]);
                if (plan.other[other] == 0) {
                    plan.other[other] = 1;
                    plan.others.push_back(other);
                }
            }
        }
    }
    return plan;
}

} // namespace

} // namespace zelnar
