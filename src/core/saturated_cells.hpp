// Cells that hold points from far apart. A cell index that leaves the signed
// 32-bit range saturates to INT32_MIN, so one cell with an INT32_MIN
// component can hold points that lie anywhere along that axis (a cutoff far
// below the coordinates' magnitude, a cloud far from the origin). Comparing
// every point of such a cell with every point of it, or of a neighbour, would
// be quadratic; here their points are binned again, into a finer grid that
// never saturates (fine_grid.hpp), and only points in neighbouring fine cells
// are compared. The pairs found are the ones the plain comparison would find,
// and they are handed on in the same order.
//
// Which home cells go through the fine grid, and for which neighbours, is
// planned for the whole call in one sweep over the cells (fine_plan.hpp),
// when the scan reaches the first of them; the other neighbours of such a
// home keep the plain scan. One fine grid serves the whole call: every point
// of those homes and of the cells next to them is binned into it once, by
// fine key (fine_keys.hpp) or into a compact box, and swept, a batch of
// groups at a time (cells that homes join, which share no pair with other
// groups); the pairs of the homes' fine offsets are put into scan order
// (fine_pair_order.hpp), and each home cell hands on its own when the scan
// reaches it.
//
// Cost: every point enters the fine grid at most once; a home that compares
// directly compares each of its points with at most 512 others. So the
// work is at most a constant times (n + candidates + pairs), the candidates
// being the pairs of points in neighbouring fine cells (or, for the plain
// scan, neighbouring cells), whatever the cloud's shape: binning and the
// sort of the fine keys cost a bounded number of passes per point (radix
// digits of the packed keys, or a comparison sort of a batch of fewer than
// 2^13 points); the fine scan costs its candidates; putting the pairs into
// scan order costs a constant per pair, per home point and per home cell
// (27 offsets). The price is memory: the fine grid's pairs are held until
// their home cells are scanned.
//
// With an infinite cutoff nothing is binned again: every finite pair passes
// then (infinite_cutoff.hpp pairs the cells of infinite points).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/compact_box.hpp"
#include "core/fine_grid.hpp"
#include "core/fine_keys.hpp"
#include "core/fine_pair_order.hpp"
#include "core/fine_plan.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/radix_sort.hpp"
#include "core/sparse_neighbourhood.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

template <class Scan> class SaturatedCells {
  public:
    // Groups of the fine grid are binned together until a batch holds this
    // many points (scan_grid).
    static constexpr std::size_t batch_points = 4096;

    SaturatedCells(const std::vector<Cell>& cells, const SortedPoints& points, double cutoff,
                   WorkMeter& meter)
        : cells_(cells), points_(points), cutoff_(cutoff), grid_(cutoff), meter_(meter) {}

    bool infinite_cutoff() const { return std::isinf(cutoff_); }

    // The offsets whose pairs with the home cell cells[h] (its neighbourhood
    // `cells`) go through the fine grid (fine_plan.hpp). The plan is made
    // when the scan meets the first cell that touches a saturated one.
    std::uint32_t fine_mask(std::size_t h, const Runs<27>& cells) {
        if (plan_.slot.empty()) {
            std::int64_t others = 0;
            if (saturated_offsets(cutoff_, cells_[h].key, cells, others) == 0) {
                return 0;
            }
            plan_ = plan_fine_grid(cells_, cutoff_, meter_);
        }
        const std::int32_t slot = plan_.slot[h];
        return slot < 0 ? 0 : plan_.homes[static_cast<std::size_t>(slot)].mask;
    }

    // The home cell cells[h], made the scan's home, against its
    // neighbourhood in offset order: the offsets in `mask` (from fine_mask)
    // through the fine grid, the others through the plain scan.
    void scan_home(Scan& scan, std::size_t h, std::uint32_t mask, const Runs<27>& cells) {
        if (!grid_scanned_) {
            grid_scanned_ = true;
            FinePairOrder order(cells_, points_, plan_, meter_);
            scan_grid([&order](std::span<const NeighborPair> pairs) { order.collect(pairs); });
            ordered_ = order.ordered();
        }
        const auto home = static_cast<std::size_t>(plan_.slot[h]);
        Runs<27> plain{};
        for (int s = 0; s < 27; ++s) {
            if ((mask >> s & 1U) == 0) {
                plain.begin[s] = cells.begin[s];
                plain.end[s] = cells.end[s];
                continue;
            }
            // The plain cells so far come first, in offset order.
            scan.home_cell_with_cells(plain);
            plain = {};
            const std::size_t first = ordered_.starts[home * 27 + static_cast<std::size_t>(s)];
            const std::size_t last = ordered_.starts[home * 27 + static_cast<std::size_t>(s) + 1];
            ordered_.for_each_piece(first, last,
                                    [&scan](std::size_t, const NeighborPair* pairs,
                                            std::size_t count) { scan.emit({pairs, count}); });
        }
        scan.home_cell_with_cells(plain);
    }

  private:
    // The fine grid's cells, each with the role of its points.
    std::vector<std::pair<std::size_t, std::uint8_t>> grid_cells() const {
        std::vector<std::pair<std::size_t, std::uint8_t>> out;
        out.reserve(plan_.others.size() + plan_.homes.size());
        for (const std::size_t c : plan_.others) {
            out.emplace_back(c, plan_.slot[c] >= 0 ? both_roles : other_only);
        }
        for (const FineHome& home : plan_.homes) {
            if (plan_.other[home.cell] == 0) {
                out.emplace_back(home.cell, home_only);
            }
        }
        return out;
    }

    // Calls f(at, role) for every point of the fine grid's cells.
    template <class F>
    void for_each_point(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells, F f) {
        for (const auto& [c, role] : cells) {
            const Cell& cell = cells_[c];
            in_blocks(static_cast<std::size_t>(cell.end - cell.begin), meter_,
                      [&](std::size_t first, std::size_t last) {
                          for (std::size_t k = first; k < last; ++k) {
                              f(static_cast<std::size_t>(cell.begin) + k, role);
                          }
                      });
        }
    }

    // The positions of the `count` points of `cells`, each as (index << 32)
    // | position, in ascending index: the cells' own runs ascend, but cells
    // beside each other interleave. Or, where the cells lie apart (no fine
    // cell takes points of two, as with a single cell), cell by cell.
    std::vector<std::uint64_t>
    in_index_order(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells,
                   std::size_t count, bool cells_apart) {
        std::vector<std::uint64_t> ranked;
        ranked.reserve(count);
        for_each_point(cells, [&](std::size_t at, std::uint8_t) {
            ranked.push_back((points_.j_word[at] >> j_shift) << 32 | at);
        });
        if (cells_apart) {
            return ranked;
        }
        sort_by_upper_half(ranked, meter_);
        return ranked;
    }

    // The fine index of the coordinate x on `axis`: on an axis where no
    // cell of the batch saturates, the index of x's own cell. The scan pairs
    // only points whose cells are neighbours, so on such an axis the cells
    // serve as fine cells, and lined up with them, a fine cell holds the
    // points of one cell only: the points of a neighbour whose indices all
    // come before a home's are then dropped whole, as in the plain scan
    // (a hub whose columns beside it are other cells' points).
    std::int64_t axis_index(double x, std::size_t axis) const {
        return by_cell_[axis] ? cell_index(x, cutoff_) : grid_.index(x, axis);
    }

    FineKey fine_key(std::size_t at) const {
        return {axis_index(points_.x[at], 0), axis_index(points_.y[at], 1),
                axis_index(points_.z[at], 2)};
    }

    // Hands every pair of the fine grid to `collect`: a home point
    // and a point in the same or a neighbouring fine cell that pass the
    // distance test. Each group of cells (fine_plan.hpp) is binned on its
    // own, and groups of fewer than batch_points points together, in
    // batches: a batch's fine keys span only its own cells, and it is sorted
    // within the cache, where one grid of many groups far apart (a lattice
    // whose every column saturates) sorts wide keys over all the points.
    void scan_grid(const PairSink& collect) {
        const std::vector<std::pair<std::size_t, std::uint8_t>> cells = grid_cells();
        const std::size_t centre = static_cast<std::size_t>(cells_[plan_.homes.front().cell].begin);
        grid_.centre_on({points_.x[centre], points_.y[centre], points_.z[centre]});
        // (group << 32) | place in `cells`, sorted: by group, and within one
        // as `cells` lists them.
        std::vector<std::uint64_t> by_group;
        by_group.reserve(cells.size());
        for (std::size_t k = 0; k < cells.size(); ++k) {
            by_group.push_back(static_cast<std::uint64_t>(plan_.group[cells[k].first]) << 32 | k);
        }
        sort_by_upper_half(by_group, meter_);
        std::vector<std::pair<std::size_t, std::uint8_t>> batch;
        std::size_t points = 0;
        for (std::size_t k = 0; k < by_group.size(); ++k) {
            const auto& cell = cells[static_cast<std::size_t>(by_group[k] & 0xffffffff)];
            if (points >= batch_points && (by_group[k] >> 32) != (by_group[k - 1] >> 32)) {
                scan_batch(batch, collect);
                batch.clear();
                points = 0;
            }
            batch.push_back(cell);
            points += static_cast<std::size_t>(cells_[cell.first].end - cells_[cell.first].begin);
        }
        scan_batch(batch, collect);
    }

    // scan_grid for the cells of one batch of groups. Where every point is
    // both a home and a neighbour (a cell that meets only itself, cells that
    // meet only each other) and the fine keys span a compact box, the points
    // are binned into that box as a compact cloud is; otherwise they are
    // sorted by fine key and swept.
    void scan_batch(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells,
                    const PairSink& collect) {
        bool one_list = true;
        // Cell indices are taken again by the binning's own formula, which
        // a tiny cutoff changes.
        by_cell_.fill(cutoff_ >= smallest_unscaled_cutoff);
        for (const auto& [c, role] : cells) {
            one_list = one_list && role == both_roles;
            const CellKey& key = cells_[c].key;
            by_cell_[0] = by_cell_[0] && key.x != int32_min;
            by_cell_[1] = by_cell_[1] && key.y != int32_min;
            by_cell_[2] = by_cell_[2] && key.z != int32_min;
        }
        // Where any two cells differ on an axis whose fine index is the cell
        // index (the others' indices alike in all the batch's cells), no
        // fine cell holds points of two cells: handed over cell by cell,
        // each fine cell's points then come in ascending index.
        bool cells_apart = true;
        const CellKey& first_key = cells_[cells.front().first].key;
        for (const auto& [c, role] : cells) {
            const CellKey& key = cells_[c].key;
            cells_apart = cells_apart && (by_cell_[0] || key.x == first_key.x) &&
                          (by_cell_[1] || key.y == first_key.y) &&
                          (by_cell_[2] || key.z == first_key.z);
        }
        std::size_t count = 0;
        double low_x = points_.x[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double low_y = points_.y[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double low_z = points_.z[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double high_x = low_x;
        double high_y = low_y;
        double high_z = low_z;
        for_each_point(cells, [&](std::size_t at, std::uint8_t) {
            ++count;
            low_x = std::min(low_x, points_.x[at]);
            low_y = std::min(low_y, points_.y[at]);
            low_z = std::min(low_z, points_.z[at]);
            high_x = std::max(high_x, points_.x[at]);
            high_y = std::max(high_y, points_.y[at]);
            high_z = std::max(high_z, points_.z[at]);
        });
        count_work(&WorkCounts::fine_points, count);
        // A fine index grows with its coordinate: the smallest and largest
        // coordinates give the span of the keys.
        const FineKey low = {axis_index(low_x, 0), axis_index(low_y, 1), axis_index(low_z, 2)};
        const FineKey high = {axis_index(high_x, 0), axis_index(high_y, 1), axis_index(high_z, 2)};
        // The box of the fine keys, padded by a layer on every side.
        const auto extent = [](std::int64_t from, std::int64_t to) {
            return static_cast<double>(static_cast<std::uint64_t>(to) -
                                       static_cast<std::uint64_t>(from)) +
                   3.0;
        };
        // Where every point has both roles, each fine cell's run ascends by
        // index: the scan then drops the neighbour cells whose points all
        // come before a home's, as the plain scan does. The compact binning
        // keeps the order the points come in, and so does the sort by fine
        // key where it sorts by digits: for those the points go in in
        // ascending index, or cell by cell where the cells lie apart (each
        // cell's run ascends, and no fine cell takes points of two). Few
        // points are sorted by comparison, with the index breaking ties,
        // whatever order they come in, or by digits where they come in
        // order.
        const bool compact =
            one_list &&
            few_slots_per_point(
                extent(low.x, high.x) * extent(low.y, high.y) * extent(low.z, high.z), count);
        const std::vector<std::uint64_t> ranked =
            one_list && (compact || (!sorted_by_comparison(count) && !cells_apart))
                ? in_index_order(cells, count, cells_apart)
                : std::vector<std::uint64_t>{};
        if (compact) {
            scan_compact(ranked, count, low, collect);
            return;
        }
        const auto each_point = [&](const auto& f) {
            if (ranked.empty()) {
                for_each_point(cells, f);
                return;
            }
            for (const std::uint64_t v : ranked) {
                f(static_cast<std::size_t>(v & 0xffffffff), both_roles);
            }
        };
        const auto rank_of = [&](std::size_t at) {
            return one_list ? points_.j_word[at] >> j_shift : std::uint64_t{at};
        };
        FineRuns runs = FineSort(
                            count, low, one_list, cells_apart || !ranked.empty(), each_point,
                            [this](std::size_t at) { return fine_key(at); }, rank_of, meter_)
                            .sorted(high);
        fine_ = sorted_points(count, meter_);
        gather_fine(count, [&runs](std::size_t s) { return runs.at[s]; });
        runs.at = {};
        const std::vector<FineCell>& home_cells = runs.home_cells;
        const std::vector<FineCell>& other_cells = runs.other_cells;
        {
            // Runs of more than one role are ordered by role, not by index.
            Scan scan(fine_, cutoff_, collect, meter_, one_list);
            sweep_cells(home_cells, one_list ? home_cells : other_cells, scan);
            scan.finish();
        }
        fine_ = {};
    }

    // scan_grid for fine keys within a compact box (relative to `low`), for
    // the points `ranked` (in_index_order()).
    void scan_compact(const std::vector<std::uint64_t>& ranked, std::size_t count,
                      const FineKey& low, const PairSink& collect) {
        CellBox box;
        std::vector<std::int32_t> at;
        std::vector<std::int32_t> order;
        {
            std::vector<CellKey> keys;
            keys.reserve(count);
            at.reserve(count);
            for (const std::uint64_t v : ranked) {
                const auto a = static_cast<std::size_t>(v & 0xffffffff);
                const FineKey k = fine_key(a);
                keys.push_back({static_cast<std::int32_t>(k.x - low.x),
                                static_cast<std::int32_t>(k.y - low.y),
                                static_cast<std::int32_t>(k.z - low.z)});
                at.push_back(static_cast<std::int32_t>(a));
            }
            fits_compact_box(KeyBounds(keys, meter_), count, box, meter_);
            order = sort_into_cells(
                keys, box.start, [&box](const CellKey& k) { return box.slot(k); }, meter_);
        }
        // Each point's position in fine order, in a pass of its own: reading
        // `at` in that order misses the cache, and the gather below could
        // fetch the points ahead only after that read.
        constexpr std::size_t ahead = 16;
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s) {
                if (s + ahead < count) {
                    __builtin_prefetch(&at[static_cast<std::size_t>(order[s + ahead])]);
                }
                order[s] = at[static_cast<std::size_t>(order[s])];
            }
        });
        at = {};
        fine_ = sorted_points(count, meter_);
        gather_fine(count, [&](std::size_t s) { return order[s]; });
        order = {};
        {
            Scan scan(fine_, cutoff_, collect, meter_);
            scan_box(box, scan, meter_);
            scan.finish();
        }
        fine_ = {};
    }

    // fine_[s] = points_[at_of(s)] for s < count, gathered ahead of use.
    template <class At> void gather_fine(std::size_t count, At at_of) {
        constexpr std::size_t ahead = 16;
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s) {
                if (s + ahead < count) {
                    const auto later = static_cast<std::size_t>(at_of(s + ahead));
                    __builtin_prefetch(&points_.x[later]);
                    __builtin_prefetch(&points_.y[later]);
                    __builtin_prefetch(&points_.z[later]);
                    __builtin_prefetch(&points_.j_word[later]);
                }
                const auto at = static_cast<std::size_t>(at_of(s));
                fine_.x[s] = points_.x[at];
                fine_.y[s] = points_.y[at];
                fine_.z[s] = points_.z[at];
                fine_.j_word[s] = points_.j_word[at];
            }
        });
    }

    const std::vector<Cell>& cells_;
    const SortedPoints& points_;
    double cutoff_;
    FineGrid grid_;
    WorkMeter& meter_;

    // Per axis, whether the batch's fine index is the cell index (axis_index).
    std::array<bool, 3> by_cell_{};
    FinePlan plan_; // made when the scan meets the first cell beside a saturated one
    bool grid_scanned_ = false;
    SortedPoints fine_;
    OrderedPairs ordered_; // the fine grid's pairs, in scan order
};

} // namespace

} // namespace zelnar
