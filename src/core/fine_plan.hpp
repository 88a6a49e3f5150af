// Which home cells of the neighbour search go through the fine grid of its
// crowded saturated cells (saturated_cells.hpp), and for which of their
// neighbours: the plan the whole call's one fine grid is built from.
//
// A home cell uses the fine grid for the offsets where it or the neighbour
// is saturated, when the points of all such neighbours are more than 512,
// or when comparing its points with them would cost more than binning both
// (24 comparisons cost about one point binned and its fine neighbours
// scanned, counting only the binning's own passes), or more than binning
// those of them that other homes leave unbinned (plan_fine_grid). So a home
// that compares directly compares each of its points with at most 512
// others, however crowded the cloud; and since every point is binned once
// whatever uses it, binning costs at most one pass over the points. 512
// comparisons cost about what a point costs all told in the fine grid, with
// its share of the sort and of putting the pairs into order (measured:
// cells of 6 points, 54 to a neighbourhood, took 2.5 times as long through
// the fine grid as compared directly).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// The occupied offsets (bit s for the s-th) of the home cell `home` (its
// neighbourhood `cells`) where the home or the neighbour is saturated, and
// the points in them (`others`): those the fine grid can take. None where
// the cutoff is infinite.
std::uint32_t saturated_offsets(double cutoff, const CellKey& home, const Runs<27>& cells,
                                std::int64_t& others) {
    others = 0;
    if (!std::isfinite(cutoff)) {
        return 0;
    }
    const bool home_saturated = saturated_key(home);
    std::uint32_t mask = 0;
    for (int s = 0; s < 27; ++s) {
        const std::int32_t count = cells.end[s] - cells.begin[s];
        if (count > 0 && (home_saturated || saturated_key(neighbour_key(home, s)))) {
            mask |= std::uint32_t{1} << s;
            others += count;
        }
    }
    return mask;
}

// Whether a home of `homes` points whose saturated offsets hold `others`
// goes through the fine grid by the rule above.
bool costs_less_binned(std::int64_t homes, std::int64_t others) {
    return others > most_compared || homes * others > comparisons_per_point * (homes + others);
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
    // Per cell of the fine grid, the first cell of its group: the cells that
    // a home and its fine offsets join, directly or through other homes. No
    // pair is to be found between two groups, so each is binned on its own.
    std::vector<std::int32_t> group;
    std::int32_t home_points = 0;
};

// The first cell of c's group in `group`, where a cell links to another
// of its group and the first links to itself or holds -1; halves the path
// on the way.
std::size_t first_of_group(std::vector<std::int32_t>& group, std::size_t c) {
    const auto up = [&group](std::size_t k) {
        return group[k] < 0 ? k : static_cast<std::size_t>(group[k]);
    };
    while (up(c) != c) {
        group[c] = static_cast<std::int32_t>(up(up(c)));
        c = up(c);
    }
    return c;
}

// Joins the groups of the cells a and b, by the first cell of each.
void join_groups(std::vector<std::int32_t>& group, std::size_t a, std::size_t b) {
    const std::size_t ra = first_of_group(group, a);
    const std::size_t rb = first_of_group(group, b);
    if (ra != rb) {
        group[std::max(ra, rb)] = static_cast<std::int32_t>(std::min(ra, rb));
    }
}

// The cell whose run of sorted points starts at `begin`.
std::size_t cell_starting_at(const std::vector<Cell>& cells, std::int32_t begin) {
    const auto cell = std::lower_bound(cells.begin(), cells.end(), begin,
                                       [](const Cell& c, std::int32_t at) { return c.begin < at; });
    return static_cast<std::size_t>(cell - cells.begin());
}

// The plan for the whole call, from two sweeps over the cells: only cells
// at or next to an end of the 32-bit range can be or meet a saturated cell.
// The first picks the homes by the rule above. Once some are picked, many
// points are binned whatever else is decided, and the second sweep weighs
// each remaining home by what binning would add: only the points of its
// own and of its saturated neighbours that no fine home took so far. A few
// points beside a crowded cell, whose points the crowded cell's pairs bin
// already, then go through the fine grid instead of comparing with up to
// 512 points each. A home left to compare still compares each of its points
// with at most 24 times the points binning it would add (and 512 at most).
FinePlan plan_fine_grid(const std::vector<Cell>& cells, double cutoff, WorkMeter& meter) {
    FinePlan plan;
    plan.slot = filled<std::int32_t>(cells.size(), meter, -1);
    plan.other = filled<std::uint8_t>(cells.size(), meter, 0);
    plan.group = filled<std::int32_t>(cells.size(), meter, -1);
    // The cells at the offsets in `mask` (at[s] for the s-th).
    const auto cells_at = [&](std::uint32_t mask, const Neighbourhood& hood,
                              std::array<std::size_t, 27>& at) {
        for (int s = 0; s < 27; ++s) {
            if ((mask >> s & 1U) != 0) {
                at[static_cast<std::size_t>(s)] = cell_starting_at(cells, hood.cells.begin[s]);
            }
        }
    };
    // The cells at the fine home c's fine offsets, each binned once, all in
    // c's group.
    const auto add_others = [&](std::size_t c, std::uint32_t mask,
                                const std::array<std::size_t, 27>& at) {
        for (std::size_t s = 0; s < 27; ++s) {
            if ((mask >> s & 1U) == 0) {
                continue;
            }
            join_groups(plan.group, c, at[s]);
            if (plan.other[at[s]] == 0) {
                plan.other[at[s]] = 1;
                plan.others.push_back(at[s]);
            }
        }
    };
    std::array<std::size_t, 27> at{};
    // Per cell, the points at its saturated offsets, from the first sweep.
    std::vector<std::int32_t> reach = filled<std::int32_t>(cells.size(), meter, 0);
    // The homes of each sweep, marked in plan.slot until numbered below.
    std::vector<FineHome> first;
    {
        SparseNeighbourhoods ahead(cells, meter);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            meter.add(1);
            const Cell& cell = cells[c];
            if (!near_end(cell.key)) {
                continue;
            }
            const Neighbourhood hood = ahead.find(cell);
            std::int64_t others = 0;
            const std::uint32_t mask = saturated_offsets(cutoff, cell.key, hood.cells, others);
            reach[c] = static_cast<std::int32_t>(others);
            if (mask == 0 || !costs_less_binned(cell.end - cell.begin, others)) {
                continue;
            }
            first.push_back({c, mask, 0});
            plan.slot[c] = 0;
            cells_at(mask, hood, at);
            add_others(c, mask, at);
        }
    }
    std::vector<FineHome> second;
    if (!first.empty()) {
        SparseNeighbourhoods ahead(cells, meter);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            meter.add(1);
            const Cell& cell = cells[c];
            const std::int64_t homes = cell.end - cell.begin;
            // Binning a cell that no fine home took adds at least its own
            // points (below): where it meets no more than 24 times as many,
            // it is left to compare without looking at its neighbours again
            // (most cells of a sparse cloud whose cells saturate).
            if (plan.slot[c] >= 0 || reach[c] == 0 ||
                (plan.other[c] == 0 && reach[c] <= comparisons_per_point)) {
                continue;
            }
            const Neighbourhood hood = ahead.find(cell);
            std::int64_t others = 0;
            const std::uint32_t mask = saturated_offsets(cutoff, cell.key, hood.cells, others);
            if (mask == 0) {
                continue;
            }
            // The points binning would add: the home's own where no fine
            // home took them yet, and those of its saturated neighbours
            // that none took.
            std::int64_t added = plan.other[c] != 0 || (mask >> 13 & 1U) != 0 ? 0 : homes;
            cells_at(mask, hood, at);
            for (int s = 0; s < 27; ++s) {
                if ((mask >> s & 1U) != 0 && plan.other[at[static_cast<std::size_t>(s)]] == 0) {
                    added += hood.cells.end[s] - hood.cells.begin[s];
                }
            }
            if (homes * others <= comparisons_per_point * added) {
                continue;
            }
            second.push_back({c, mask, 0});
            add_others(c, mask, at);
        }
    }
    // The homes in cell order, each numbered by its first point's place
    // among the homes' points.
    plan.homes.reserve(first.size() + second.size());
    std::merge(first.begin(), first.end(), second.begin(), second.end(),
               std::back_inserter(plan.homes),
               [](const FineHome& a, const FineHome& b) { return a.cell < b.cell; });
    for (FineHome& home : plan.homes) {
        plan.slot[home.cell] = static_cast<std::int32_t>(&home - plan.homes.data());
        home.local = plan.home_points;
        plan.home_points += cells[home.cell].end - cells[home.cell].begin;
    }
    // Every cell of the fine grid (a home or at a home's fine offset) now
    // names the first of its group.
    for (const std::size_t c : plan.others) {
        plan.group[c] = static_cast<std::int32_t>(first_of_group(plan.group, c));
    }
    for (const FineHome& home : plan.homes) {
        plan.group[home.cell] = static_cast<std::int32_t>(first_of_group(plan.group, home.cell));
    }
    return plan;
}

} // namespace

} // namespace zelnar
