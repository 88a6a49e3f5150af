// The cell layouts of the neighbour search: how the points are sorted into
// cells and how each home cell finds its 26 neighbours, as runs of sorted
// points handed to the candidate scan (pair_scan.hpp). Three layouts: a
// dense box of cells for compact clouds, dense columns for clouds with a
// compact (x, y) footprint, and a sorted list of occupied cells for the rest.
// Each visits the home cells in ascending key order.
//
// Private to neighbor_pairs.cpp, its only includer: everything here keeps
// internal linkage, so that the compiler inlines it as within one file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"

namespace zelnar {

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Two's-complement wrap without signed overflow.
std::int32_t wrap_add(std::int32_t a, int offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                     static_cast<std::uint32_t>(offset));
}

// Compact binning, for the usual case of a compact cloud: the box spanned by
// the occupied cells, padded by one empty layer on every side, holds at most
// a few cells per point, so every cell of it has a slot (z fastest, as in key
// order) and a counting sort bins the points. start[c] .. start[c + 1] is
// cell c's run of sorted points. The padding gives every occupied cell all
// 26 neighbour slots, so no neighbour needs a bounds test; the box never
// spans the 32-bit range, so no neighbour key wraps into it.
struct CellBox {
    std::int64_t x0, y0, z0; // key of the first slot, padding included
    std::int64_t nx, ny, nz;
    std::vector<std::int32_t> start;

    std::int64_t slot(const CellKey& k) const {
        return ((k.x - x0) * ny + (k.y - y0)) * nz + (k.z - z0);
    }
};

// The smallest and largest key on each axis.
struct KeyBounds {
    std::int32_t lo[3] = {int32_max, int32_max, int32_max};
    std::int32_t hi[3] = {int32_min, int32_min, int32_min};

    explicit KeyBounds(const std::vector<CellKey>& keys) {
        for (const CellKey& k : keys) {
            lo[0] = std::min(lo[0], k.x);
            lo[1] = std::min(lo[1], k.y);
            lo[2] = std::min(lo[2], k.z);
            hi[0] = std::max(hi[0], k.x);
            hi[1] = std::max(hi[1], k.y);
            hi[2] = std::max(hi[2], k.z);
        }
    }

    // Cells along an axis with one layer of padding on each side.
    std::int64_t padded_extent(int axis) const {
        return static_cast<std::int64_t>(hi[axis]) - lo[axis] + 3;
    }
};

// A dense layout is worth its slots while they number at most a few per point.
bool few_slots_per_point(double slots, std::size_t points) {
    return slots <= 4.0 * static_cast<double>(points) + 4096.0;
}

bool fits_compact_box(const KeyBounds& bounds, std::size_t points, CellBox& box) {
    const double volume = static_cast<double>(bounds.padded_extent(0)) *
                          static_cast<double>(bounds.padded_extent(1)) *
                          static_cast<double>(bounds.padded_extent(2));
    if (!few_slots_per_point(volume, points)) {
        return false;
    }
    box.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    box.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    box.z0 = static_cast<std::int64_t>(bounds.lo[2]) - 1;
    box.nx = bounds.padded_extent(0);
    box.ny = bounds.padded_extent(1);
    box.nz = bounds.padded_extent(2);
    box.start.assign(static_cast<std::size_t>(box.nx * box.ny * box.nz) + 1, 0);
    return true;
}

// Point indices in order of dense cells, by a counting sort that fills each
// cell from its end while walking the points backwards, so that indices
// ascend within a cell and each cell's end turns into its start: afterwards
// start[c] .. start[c + 1] is cell c's run. `start` comes zeroed, one entry
// longer than there are cells; cell_of(key) names a key's cell.
template <class CellOf>
std::vector<std::int32_t> sort_into_cells(const std::vector<CellKey>& keys,
                                          std::vector<std::int32_t>& start, CellOf cell_of) {
    for (const CellKey& key : keys) {
        ++start[static_cast<std::size_t>(cell_of(key))];
    }
    for (std::size_t c = 1; c < start.size(); ++c) {
        start[c] += start[c - 1];
    }
    std::vector<std::int32_t> order(keys.size());
    for (std::size_t i = keys.size(); i-- > 0;) {
        const auto cell = static_cast<std::size_t>(cell_of(keys[i]));
        order[static_cast<std::size_t>(--start[cell])] = static_cast<std::int32_t>(i);
    }
    return order;
}

// The cells that hold points, in order, from the cell starts of a counting
// sort. Listed without a branch: whether a cell is occupied is close to
// random in a sparse layout, and the scans would mispredict on it.
std::vector<std::int64_t> occupied_slots(const std::vector<std::int32_t>& start) {
    // At most one cell per point, and one slot more for the write past the
    // last occupied cell.
    const auto points = static_cast<std::size_t>(start.back());
    std::vector<std::int64_t> cells(std::min(start.size(), points + 1));
    std::size_t count = 0;
    for (std::size_t c = 0; c + 1 < start.size(); ++c) {
        cells[count] = static_cast<std::int64_t>(c);
        count += static_cast<std::size_t>(start[c + 1] != start[c]);
    }
    cells.resize(count);
    return cells;
}

// One home cell of a dense layout, the sorted points [home_begin, home_end),
// against its neighbourhood. cell_start(c, k) is where the cell k steps along
// z from the home cell's z, in neighbouring column c, starts (k = -1 .. 2;
// the start of step 2 ends the cell at step 1).
template <class Scan, class CellStart>
void scan_home(Scan& scan, std::int32_t home_begin, std::int32_t home_end, CellStart cell_start) {
    scan.set_home(home_begin, home_end);
    if (home_end - home_begin == 1) {
        // One home point: each column's three cells, in z order, form one run
        // of points already in result order.
        Runs<9> runs;
        for (int c = 0; c < 9; ++c) {
            runs.begin[c] = cell_start(c, -1);
            runs.end[c] = cell_start(c, 2);
        }
        scan.single_home_with_runs(runs);
        return;
    }
    Runs<27> cells;
    for (int c = 0; c < 9; ++c) {
        for (int dz = 0; dz < 3; ++dz) {
            cells.begin[3 * c + dz] = cell_start(c, dz - 1);
            cells.end[3 * c + dz] = cell_start(c, dz);
        }
    }
    scan.home_cell_with_cells(cells);
}

template <class Scan> void scan_box(const CellBox& box, Scan& scan) {
    const std::int32_t* const start = box.start.data();
    // Slot distance to the z-middle cell of each neighbouring column, in
    // (ox, oy) order.
    const std::int64_t sx = box.ny * box.nz;
    const std::int64_t sy = box.nz;
    const std::int64_t column[9] = {-sx - sy, -sx, -sx + sy, -sy, 0, sy, sx - sy, sx, sx + sy};
    for (const std::int64_t home : occupied_slots(box.start)) {
        scan_home(scan, start[home], start[home + 1],
                  [&](int c, int k) { return start[home + column[c] + k]; });
    }
}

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

bool fits_column_box(const KeyBounds& bounds, const std::vector<CellKey>& keys, ColumnBox& box) {
    const double area =
        static_cast<double>(bounds.padded_extent(0)) * static_cast<double>(bounds.padded_extent(1));
    if (!few_slots_per_point(area, keys.size()) || bounds.lo[2] == int32_min ||
        bounds.hi[2] == int32_max) {
        return false;
    }
    box.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    box.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    box.nx = bounds.padded_extent(0);
    box.ny = bounds.padded_extent(1);
    const auto columns = static_cast<std::size_t>(box.nx * box.ny);
    box.z_low.assign(columns, int32_max);
    box.z_high.assign(columns, int32_min);
    for (const CellKey& k : keys) {
        const auto c = static_cast<std::size_t>(box.column(k));
        box.z_low[c] = std::min(box.z_low[c], k.z);
        box.z_high[c] = std::max(box.z_high[c], k.z);
    }
    box.cell_base.resize(columns);
    std::int64_t cells = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        if (box.z_low[c] > box.z_high[c]) {
            box.z_low[c] = 1;
            box.z_high[c] = 0;
        }
        box.cell_base[c] = cells - box.z_low[c];
        cells += static_cast<std::int64_t>(box.z_high[c]) - box.z_low[c] + 1;
    }
    if (!few_slots_per_point(static_cast<double>(cells), keys.size())) {
        return false;
    }
    box.start.assign(static_cast<std::size_t>(cells) + 1, 0);
    return true;
}

template <class Scan> void scan_column_box(const ColumnBox& box, Scan& scan) {
    const std::int32_t* const start = box.start.data();
    const std::int64_t ny = box.ny;
    // Distance to each neighbouring column, in (ox, oy) order.
    const std::int64_t column[9] = {-ny - 1, -ny, -ny + 1, -1, 0, 1, ny - 1, ny, ny + 1};
    const std::int64_t columns = box.nx * box.ny;
    const std::vector<std::int64_t> occupied = occupied_slots(box.start);
    std::size_t next = 0;
    for (std::int64_t h = 0; h < columns; ++h) {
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
// occupied cells sorted by key, and a sweep that keeps one pointer per
// neighbouring column.

// Point indices sorted by cell key, equal keys in ascending index order: a
// stable LSD radix sort on 16-bit digits, z's low digit first, skipping
// digits that all keys share.
std::vector<std::int32_t> sort_by_cell(const std::vector<CellKey>& keys) {
    const std::size_t n = keys.size();
    std::vector<std::int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (n < 2) {
        return order;
    }
    std::vector<std::int32_t> scratch(n);
    std::vector<std::uint32_t> count(1U << 16);
    const auto biased = [](std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000U; };
    for (int pass = 0; pass < 6; ++pass) {
        const int shift = (pass % 2) * 16;
        const auto digit = [&](std::int32_t i) {
            const CellKey& k = keys[static_cast<std::size_t>(i)];
            const std::int32_t component = pass < 2 ? k.z : pass < 4 ? k.y : k.x;
            return (biased(component) >> shift) & 0xffffU;
        };
        std::fill(count.begin(), count.end(), 0U);
        for (const std::int32_t i : order) {
            ++count[digit(i)];
        }
        if (count[digit(order[0])] == n) {
            continue;
        }
        std::uint32_t total = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (const std::int32_t i : order) {
            scratch[count[digit(i)]++] = i;
        }
        order.swap(scratch);
    }
    return order;
}

// An occupied cell and its run of sorted points.
struct Cell {
    CellKey key;
    std::int32_t begin;
    std::int32_t end;
};

std::vector<Cell> occupied_cells(const std::vector<CellKey>& keys,
                                 const std::vector<std::int32_t>& order) {
    std::vector<Cell> cells;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const CellKey& key = keys[static_cast<std::size_t>(order[s])];
        if (cells.empty() || !(cells.back().key == key)) {
            cells.push_back({key, static_cast<std::int32_t>(s), 0});
        }
        cells.back().end = static_cast<std::int32_t>(s) + 1;
    }
    return cells;
}

// Near the ends of the 32-bit range a neighbour key may wrap, which breaks
// the monotone sweep; such home cells look their neighbours up directly.
bool at_range_edge(const CellKey& k) {
    const auto edge = [](std::int32_t v) { return v == int32_min || v == int32_max; };
    return edge(k.x) || edge(k.y) || edge(k.z);
}

template <class Scan> void scan_cells(const std::vector<Cell>& cells, Scan& scan) {
    const std::size_t cell_count = cells.size();
    // For each of the nine columns (ox, oy): the first cell not below the
    // column's lowest target. Home cells ascend, so these only move forward.
    std::array<std::size_t, 9> column{};
    for (const Cell& home : cells) {
        const CellKey& k = home.key;
        scan.set_home(home.begin, home.end);
        Runs<27> found{};
        if (at_range_edge(k)) {
            int slot = 0;
            for (int ox = -1; ox <= 1; ++ox) {
                for (int oy = -1; oy <= 1; ++oy) {
                    for (int oz = -1; oz <= 1; ++oz, ++slot) {
                        const CellKey target{wrap_add(k.x, ox), wrap_add(k.y, oy),
                                             wrap_add(k.z, oz)};
                        const auto cell = std::lower_bound(
                            cells.begin(), cells.end(), target,
                            [](const Cell& c, const CellKey& t) { return c.key < t; });
                        if (cell != cells.end() && cell->key == target) {
                            found.begin[slot] = cell->begin;
                            found.end[slot] = cell->end;
                        }
                    }
                }
            }
            // A wrapped z neighbour is not next to the home cell's column
            // in key order, so even a single home point takes this path.
            scan.home_cell_with_cells(found);
            continue;
        }
        Runs<9> runs{};
        std::size_t c = 0;
        for (int ox = -1; ox <= 1; ++ox) {
            for (int oy = -1; oy <= 1; ++oy, ++c) {
                const CellKey low{k.x + ox, k.y + oy, k.z - 1};
                std::size_t& at = column[c];
                while (at < cell_count && cells[at].key < low) {
                    ++at;
                }
                std::size_t last = at;
                while (last < cell_count && cells[last].key.x == low.x &&
                       cells[last].key.y == low.y && cells[last].key.z <= k.z + 1) {
                    const auto slot = static_cast<std::size_t>(3 * c) +
                                      static_cast<std::size_t>(cells[last].key.z - low.z);
                    found.begin[slot] = cells[last].begin;
                    found.end[slot] = cells[last].end;
                    ++last;
                }
                if (last != at) {
                    // As in the compact scan: the column's cells are one run.
                    runs.begin[c] = cells[at].begin;
                    runs.end[c] = cells[last - 1].end;
                }
            }
        }
        if (home.end - home.begin == 1) {
            scan.single_home_with_runs(runs);
        } else {
            scan.home_cell_with_cells(found);
        }
    }
}

} // namespace

} // namespace zelnar
