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
#include <vector>

#include "core/column_sweep.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/radix_sort.hpp"
#include "core/saturated_cells.hpp"
#include "core/work_meter.hpp"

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

    KeyBounds(const std::vector<CellKey>& keys, WorkMeter& meter) {
        in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const CellKey& k = keys[i];
                lo[0] = std::min(lo[0], k.x);
                lo[1] = std::min(lo[1], k.y);
                lo[2] = std::min(lo[2], k.z);
                hi[0] = std::max(hi[0], k.x);
                hi[1] = std::max(hi[1], k.y);
                hi[2] = std::max(hi[2], k.z);
            }
        });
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

bool fits_compact_box(const KeyBounds& bounds, std::size_t points, CellBox& box, WorkMeter& meter) {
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
    box.start = filled<std::int32_t>(static_cast<std::size_t>(box.nx * box.ny * box.nz) + 1, meter);
    return true;
}

// Point indices in order of dense cells, by a counting sort that fills each
// cell from its end while walking the points backwards, so that indices
// ascend within a cell and each cell's end turns into its start: afterwards
// start[c] .. start[c + 1] is cell c's run. `start` comes zeroed, one entry
// longer than there are cells; cell_of(key) names a key's cell.
template <class CellOf>
std::vector<std::int32_t> sort_into_cells(const std::vector<CellKey>& keys,
                                          std::vector<std::int32_t>& start, CellOf cell_of,
                                          WorkMeter& meter) {
    in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            ++start[static_cast<std::size_t>(cell_of(keys[i]))];
        }
    });
    in_blocks(start.size() - 1, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin + 1; c <= end; ++c) {
            start[c] += start[c - 1];
        }
    });
    std::vector<std::int32_t> order = filled<std::int32_t>(keys.size(), meter);
    in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
        // Backwards: block [begin, end) covers the indices n - end .. n - begin.
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = keys.size() - 1 - k;
            const auto cell = static_cast<std::size_t>(cell_of(keys[i]));
            order[static_cast<std::size_t>(--start[cell])] = static_cast<std::int32_t>(i);
        }
    });
    return order;
}

// The cells that hold points, in order, from the cell starts of a counting
// sort. Listed without a branch: whether a cell is occupied is close to
// random in a sparse layout, and the scans would mispredict on it.
std::vector<std::int64_t> occupied_slots(const std::vector<std::int32_t>& start, WorkMeter& meter) {
    // At most one cell per point, and one slot more for the write past the
    // last occupied cell.
    const auto points = static_cast<std::size_t>(start.back());
    std::vector<std::int64_t> cells =
        filled<std::int64_t>(std::min(start.size(), points + 1), meter);
    std::size_t count = 0;
    in_blocks(start.size() - 1, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            cells[count] = static_cast<std::int64_t>(c);
            count += static_cast<std::size_t>(start[c + 1] != start[c]);
        }
    });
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

template <class Scan> void scan_box(const CellBox& box, Scan& scan, WorkMeter& meter) {
    const std::int32_t* const start = box.start.data();
    // Slot distance to the z-middle cell of each neighbouring column, in
    // (ox, oy) order.
    const std::int64_t sx = box.ny * box.nz;
    const std::int64_t sy = box.nz;
    const std::int64_t column[9] = {-sx - sy, -sx, -sx + sy, -sy, 0, sy, sx - sy, sx, sx + sy};
    for (const std::int64_t home : occupied_slots(box.start, meter)) {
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

bool fits_column_box(const KeyBounds& bounds, const std::vector<CellKey>& keys, ColumnBox& box,
                     WorkMeter& meter) {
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
// occupied cells sorted by key, swept with one pointer per neighbouring
// column (column_sweep.hpp).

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

using Cell = KeyedCell<CellKey>;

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

// The sweep compares keys without wrapping. Near the ends of the 32-bit
// range that misses the neighbours across the wrap (INT32_MAX + 1 is
// INT32_MIN), and it finds saturated cells, which may hold many points from
// far apart: such home cells go to the saturated-cell scan, with their
// neighbours across the wrap looked up directly.
template <class Scan>
void scan_cells(const std::vector<Cell>& cells, Scan& scan, SaturatedCells<Scan>& saturated) {
    // Per axis, whether any cell lies at either end of the range: only then
    // can a neighbour lie across the wrap.
    bool at_low[3] = {false, false, false};
    bool at_high[3] = {false, false, false};
    for (const Cell& cell : cells) {
        const std::int32_t v[3] = {cell.key.x, cell.key.y, cell.key.z};
        for (int a = 0; a < 3; ++a) {
            at_low[a] = at_low[a] || v[a] == int32_min;
            at_high[a] = at_high[a] || v[a] == int32_max;
        }
    }
    const auto near_end = [](std::int32_t v) {
        return v == int32_min || v == int32_min + 1 || v == int32_max;
    };
    ColumnSweep<CellKey> sweep(cells);
    for (const Cell& home : cells) {
        const CellKey& k = home.key;
        scan.set_home(home.begin, home.end);
        Runs<27> found{};
        Runs<9> runs{};
        sweep.find(k, found, runs);
        if (!(near_end(k.x) || near_end(k.y) || near_end(k.z))) {
            if (home.end - home.begin == 1) {
                scan.single_home_with_runs(runs);
            } else {
                scan.home_cell_with_cells(found);
            }
            continue;
        }
        const std::int32_t v[3] = {k.x, k.y, k.z};
        const auto neighbour = [&k](int slot) {
            return CellKey{wrap_add(k.x, slot / 9 - 1), wrap_add(k.y, slot / 3 % 3 - 1),
                           wrap_add(k.z, slot % 3 - 1)};
        };
        bool wraps = false;
        for (int a = 0; a < 3; ++a) {
            wraps = wraps || (v[a] == int32_min && at_high[a]) || (v[a] == int32_max && at_low[a]);
        }
        for (int slot = 0; wraps && slot < 27; ++slot) {
            const int o[3] = {slot / 9 - 1, slot / 3 % 3 - 1, slot % 3 - 1};
            bool across = false;
            for (int a = 0; a < 3; ++a) {
                across = across || (v[a] == int32_min && o[a] == -1 && at_high[a]) ||
                         (v[a] == int32_max && o[a] == 1 && at_low[a]);
            }
            if (!across) {
                continue;
            }
            const CellKey target = neighbour(slot);
            const auto cell =
                std::lower_bound(cells.begin(), cells.end(), target,
                                 [](const Cell& c, const CellKey& t) { return c.key < t; });
            if (cell != cells.end() && cell->key == target) {
                found.begin[slot] = cell->begin;
                found.end[slot] = cell->end;
            }
        }
        if (saturated.needs_fine_grid(k, home.end - home.begin, found, neighbour)) {
            saturated.scan_home(scan, k, home.begin, home.end, found, neighbour);
        } else if (home.end - home.begin == 1 && !wraps) {
            scan.single_home_with_runs(runs);
        } else {
            scan.home_cell_with_cells(found);
        }
    }
}

} // namespace

} // namespace zelnar
