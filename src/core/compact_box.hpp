// The compact layout of the neighbour search: the box spanned by the
// occupied cells, every cell of it a slot, points binned by a counting sort,
// and each home cell's neighbours found by slot arithmetic. The dense home
// scan here is shared with the column layout (cell_layouts.hpp), and the
// whole layout with the fine grid of crowded saturated cells
// (saturated_cells.hpp), whose keys are then compact too.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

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
    std::int32_t lo[3] = {std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max()};
    std::int32_t hi[3] = {std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::min()};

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

} // namespace

} // namespace zelnar
