// The cell layouts of the neighbour search: how the points are sorted into
// cells and how each home cell finds its 26 neighbours, as runs of sorted
// points handed to the candidate scan (pair_scan.hpp). Three layouts: a
// dense box of cells for compact clouds (compact_box.hpp), dense columns for
// clouds with a compact (x, y) footprint, and a sorted list of occupied cells
// for the rest. Each visits the home cells in ascending key order.
//
// Private to neighbor_pairs.cpp, its only includer: everything here keeps
// internal linkage, so that the compiler inlines it as within one file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/compact_box.hpp"
#include "core/infinite_cutoff.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/radix_sort.hpp"
#include "core/saturated_cells.hpp"
#include "core/sparse_neighbourhood.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// Column binning, for clouds whose box has too many cells per point but
// whose (x, y) footprint has few columns per point, such as clusters far
// apart. Every column of the padded footprint has a slot, and each column
// that holds points has a dense run of cells from its lowest z key to its
// highest, so that neighbours are found by index as in the box; a z
// neighbour outside a column's run is empty. As in the box, padding spares
// the neighbouring columns a bounds test and no x or y neighbour wraps into
// the footprint; no z key lies at either end of the 32-bit range, so no z
// neighbour wraps either.
struct ColumnBox {
    std::int64_t x0, y0; // key of the first column, padding included
    std::int64_t nx, ny;
    // Per column: its lowest and highest z key (an empty column has
    // z_low > z_high), and the number to add to a z key to get its cell.
    std::vector<std::int32_t> z_low, z_high;
    std::vector<std::int64_t> cell_base;
    // start[c] .. start[c + 1]: cell c's run of sorted points.
    std::vector<std::int32_t> start;

    std::int64_t column(const CellKey& k) const { return (k.x - x0) * ny + (k.y - y0); }
    std::int64_t cell(const CellKey& k) const {
        return cell_base[static_cast<std::size_t>(column(k))] + k.z;
    }
};

bool fits_column_box(const KeyBounds& bounds, const std::vector<CellKey>& keys, ColumnBox& box,
                     WorkMeter& meter) {
    const double area =
        static_cast<double>(bounds.padded_extent(0)) * static_cast<double>(bounds.padded_extent(1));
    // A column costs 16 bytes and a nanosecond or two to set up, far less
    // than the sparse layout's sweep costs a home cell (a few hundred
    // nanoseconds, mostly mispredicted branches): up to 16 columns a point
    // are cheaper than sweeping (clustered clouds whose blobs lie far apart,
    // 50 blobs of 200 points at 12 columns a point, search in half the
    // time). Beyond 4 a point, the extra columns are capped at 2^20 (16 MiB),
    // so that a large cloud's working memory stays near its points' own.
    const double n = static_cast<double>(keys.size());
    const double allowed = 4.0 * n + 4096.0 + std::min(12.0 * n, 1048576.0);
    if (area > allowed || bounds.lo[2] == int32_min || bounds.hi[2] == int32_max) {
        return false;
    }
    box.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    box.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    box.nx = bounds.padded_extent(0);
    box.ny = bounds.padded_extent(1);
    const auto columns = static_cast<std::size_t>(box.nx * box.ny);
    box.z_low = filled<std::int32_t>(columns, meter, int32_max);
    box.z_high = filled<std::int32_t>(columns, meter, int32_min);
    in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const CellKey& k = keys[i];
            const auto c = static_cast<std::size_t>(box.column(k));
            box.z_low[c] = std::min(box.z_low[c], k.z);
            box.z_high[c] = std::max(box.z_high[c], k.z);
        }
    });
    box.cell_base = filled<std::int64_t>(columns, meter);
    std::int64_t cells = 0;
    in_blocks(columns, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            if (box.z_low[c] > box.z_high[c]) {
                box.z_low[c] = 1;
                box.z_high[c] = 0;
            }
            box.cell_base[c] = cells - box.z_low[c];
            cells += static_cast<std::int64_t>(box.z_high[c]) - box.z_low[c] + 1;
        }
    });
    if (!few_slots_per_point(static_cast<double>(cells), keys.size())) {
        return false;
    }
    box.start = filled<std::int32_t>(static_cast<std::size_t>(cells) + 1, meter);
    return true;
}

template <class Scan> void scan_column_box(const ColumnBox& box, Scan& scan, WorkMeter& meter) {
    const std::int32_t* const start = box.start.data();
    const std::int64_t ny = box.ny;
    // Distance to each neighbouring column, in (ox, oy) order.
    const std::int64_t column[9] = {-ny - 1, -ny, -ny + 1, -1, 0, 1, ny - 1, ny, ny + 1};
    const std::int64_t columns = box.nx * box.ny;
    const std::vector<std::int64_t> occupied = occupied_slots(box.start, meter);
    std::size_t next = 0;
    for (std::int64_t h = 0; h < columns; ++h) {
        meter.add(1);
        const auto home_column = static_cast<std::size_t>(h);
        if (box.z_low[home_column] > box.z_high[home_column]) {
            continue;
        }
        // Per neighbouring column: its run of z keys as a half-open range,
        // and the number to add to a z key to get its cell.
        std::int64_t z_low[9];
        std::int64_t z_end[9];
        std::int64_t cell_base[9];
        for (int c = 0; c < 9; ++c) {
            const auto other = static_cast<std::size_t>(h + column[c]);
            z_low[c] = box.z_low[other];
            z_end[c] = static_cast<std::int64_t>(box.z_high[other]) + 1;
            cell_base[c] = box.cell_base[other];
        }
        // Where column c's cell z starts, with z clamped to the column's
        // run: cells outside the run then have no points, without a branch.
        const auto cell_start = [&](int c, std::int64_t z) {
            return start[cell_base[c] + std::clamp(z, z_low[c], z_end[c])];
        };
        // The column's occupied cells are next in the list of occupied cells.
        const std::int64_t column_end = box.cell_base[home_column] + box.z_high[home_column] + 1;
        for (; next < occupied.size() && occupied[next] < column_end; ++next) {
            const std::int64_t home = occupied[next];
            const std::int64_t z = home - box.cell_base[home_column];
            scan_home(scan, start[home], start[home + 1],
                      [&](int c, int k) { return cell_start(c, z + k); });
        }
    }
}

// Sparse binning, for anything else (points far apart on more than one axis,
// columns with far-apart cells, keys at the ends of the 32-bit range): the
// occupied cells sorted by key, each home cell's neighbours found by
// sparse_neighbourhood.hpp.

// Point indices sorted by cell key, equal keys in ascending index order.
std::vector<std::int32_t> sort_by_cell(const std::vector<CellKey>& keys, WorkMeter& meter) {
    std::vector<std::int32_t> order = filled<std::int32_t>(keys.size(), meter);
    in_blocks(order.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            order[i] = static_cast<std::int32_t>(i);
        }
    });
    const auto digit = [&keys](std::int32_t i, int d) {
        const CellKey& k = keys[static_cast<std::size_t>(i)];
        const std::int32_t component = d < 2 ? k.z : d < 4 ? k.y : k.x;
        const std::uint32_t biased = static_cast<std::uint32_t>(component) ^ 0x80000000U;
        return static_cast<std::size_t>((biased >> (16 * (d % 2))) & 0xffffU);
    };
    const auto less = [&keys](std::int32_t a, std::int32_t b) {
        const CellKey& ka = keys[static_cast<std::size_t>(a)];
        const CellKey& kb = keys[static_cast<std::size_t>(b)];
        return ka != kb ? ka < kb : a < b;
    };
    sort_by_digits<6>(order, digit, less, meter);
    return order;
}

std::vector<Cell> occupied_cells(const std::vector<CellKey>& keys,
                                 const std::vector<std::int32_t>& order, WorkMeter& meter) {
    // Reserved whole, so that growing it copies nothing: the pages of the
    // part not used are never touched.
    std::vector<Cell> cells;
    cells.reserve(order.size());
    in_blocks(order.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const CellKey& key = keys[static_cast<std::size_t>(order[s])];
            if (cells.empty() || !(cells.back().key == key)) {
                cells.push_back({key, static_cast<std::int32_t>(s), 0});
            }
            cells.back().end = static_cast<std::int32_t>(s) + 1;
        }
    });
    return cells;
}

// The sparse layout's home cells against their neighbourhoods. Home cells
// with a saturated component may hold many points from far apart: those
// (and their neighbours across the wrap) go to the saturated-cell scan where
// comparing their points would be costly, and, with an infinite cutoff, a
// cell of infinite points pairs its points by their pattern of infinities.
template <class Scan>
void scan_cells(const std::vector<Cell>& cells, const SortedPoints& points, Scan& scan,
                SaturatedCells<Scan>& saturated, WorkMeter& meter) {
    SparseNeighbourhoods neighbourhoods(cells, meter);
    for (std::size_t h = 0; h < cells.size(); ++h) {
        const Cell& home = cells[h];
        scan.set_home(home.begin, home.end);
        const Neighbourhood hood = neighbourhoods.find(home);
        const std::int32_t homes = home.end - home.begin;
        const std::uint32_t fine = hood.near_end ? saturated.fine_mask(h, hood.cells) : 0;
        if (hood.near_end && saturated.infinite_cutoff() && saturated_key(home.key)) {
            // Only the cell itself can be an occupied neighbour here.
            Runs<27> before = hood.cells;
            Runs<27> after = hood.cells;
            for (int slot = 0; slot < 27; ++slot) {
                if (slot >= 13) {
                    before.begin[slot] = before.end[slot] = 0;
                }
                if (slot <= 13) {
                    after.begin[slot] = after.end[slot] = 0;
                }
            }
            scan.home_cell_with_cells(before);
            pair_infinite_cell(scan, points, home.key, home.begin, home.end, meter);
            scan.home_cell_with_cells(after);
        } else if (fine != 0) {
            saturated.scan_home(scan, h, fine, hood.cells);
        } else if (homes == 1 && !hood.wraps) {
            scan.single_home_with_runs(hood.columns);
        } else {
            scan.home_cell_with_cells(hood.cells);
        }
    }
}

} // namespace

} // namespace zelnar
