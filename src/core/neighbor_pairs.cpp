#include "core/neighbor_pairs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>

namespace zelnar {

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Two's-complement wrap without signed overflow.
std::int32_t wrap_add(std::int32_t a, int offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                     static_cast<std::uint32_t>(offset));
}

// |(dx, dy, dz)| scaled by a power of two so that neither the squares nor
// their sum overflow or underflow. The scaling is exact, so the result is the
// correctly rounded sqrt of the scaled sum, scaled back.
double scaled_length(double dx, double dy, double dz) {
    if (std::isnan(dx) || std::isnan(dy) || std::isnan(dz)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double m = std::fmax(std::fabs(dx), std::fmax(std::fabs(dy), std::fabs(dz)));
    if (std::isinf(m)) {
        return m;
    }
    if (m == 0.0) {
        return 0.0;
    }
    const int e = std::ilogb(m);
    const double x = std::ldexp(dx, -e);
    const double y = std::ldexp(dy, -e);
    const double z = std::ldexp(dz, -e);
    return std::ldexp(std::sqrt((x * x + y * y) + z * z), e);
}

// NeighborPair's two indices read as one 64-bit word: a pair's indices are
// then written with one store, and an index placed where j sits compares as
// a word in the same order as the index itself (indices are non-negative).
static_assert(sizeof(NeighborPair) == 16 && offsetof(NeighborPair, i) == 0 &&
              offsetof(NeighborPair, j) == 4 && offsetof(NeighborPair, distance) == 8);
constexpr int j_shift = std::endian::native == std::endian::little ? 32 : 0;
constexpr int i_shift = 32 - j_shift;

std::uint64_t index_word(std::int32_t index, int shift) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << shift;
}

// The points in cell order: cells in ascending key order, and within a cell
// ascending point index. Each entry carries its coordinates next to its
// index, so that a run of candidates is read from consecutive memory.
struct SortedPoint {
    double x, y, z;
    std::uint64_t j_word; // the index, placed as NeighborPair's j
};

std::int32_t index_of(const SortedPoint& p) {
    return static_cast<std::int32_t>(p.j_word >> j_shift);
}

std::vector<SortedPoint> gather(const PointList& coords, const std::vector<std::int32_t>& order) {
    std::vector<SortedPoint> sorted(order.size());
    for (std::size_t s = 0; s < order.size(); ++s) {
        const Vec3& p = coords[static_cast<std::size_t>(order[s])];
        sorted[s] = {p[0], p[1], p[2], index_word(order[s], j_shift)};
    }
    return sorted;
}

// Compares home points with runs of other points, in result order, and
// appends the pairs that pass. The scan functions below are templates over
// the two modes so that the per-candidate loop is inlined into them.
//
// Plain mode (c2 a normal number): a pair passes when i < j and
// d2 <= c2. The test is evaluated for every candidate and the pair written
// unconditionally, the write position advancing only when it passes: the
// outcomes are close to random, and branching on them costs more than the
// arithmetic. d2 is stored and turned into sqrt(d2) by finish().
//
// Scaled mode (c2 overflows or is not normal): a pair passes when i < j and
// its scaled length is <= cutoff, and that length is stored.
template <bool Scaled> class PairScan {
  public:
    PairScan(const std::vector<SortedPoint>& points, double cutoff, std::vector<NeighborPair>& out)
        : points_(points.data()), cutoff_(cutoff), c2_(cutoff * cutoff), out_(out) {
        // Address space for a typical result up front, so that the output
        // rarely moves; pages are only touched as the output is used.
        out_.reserve(std::min(points.size() * 16, std::size_t{1} << 22));
    }

    // Room for `more` further pairs: call before point_with_run.
    void reserve(std::size_t more) {
        // The output's size is the part in use as scratch, grown a little at
        // a time so that each part is cleared just before it is written;
        // used_ counts the pairs kept.
        if (out_.size() - used_ < more) {
            out_.resize(used_ + more + 4096);
        }
    }

    // The home point at s against the points [begin, end), which must fit
    // into the room reserved.
    void point_with_run(std::int32_t s, std::int32_t begin, std::int32_t end) {
        const SortedPoint home = points_[s];
        const std::int32_t i = index_of(home);
        NeighborPair* const slot = out_.data();
        std::size_t used = used_;
        if constexpr (Scaled) {
            for (std::int32_t t = begin; t < end; ++t) {
                const SortedPoint& other = points_[t];
                if (home.j_word < other.j_word) {
                    const double d =
                        scaled_length(home.x - other.x, home.y - other.y, home.z - other.z);
                    if (d <= cutoff_) {
                        slot[used++] = {i, index_of(other), d};
                    }
                }
            }
        } else {
            const double c2 = c2_;
            const std::uint64_t i_word = index_word(i, i_shift);
            for (std::int32_t t = begin; t < end; ++t) {
                const SortedPoint& other = points_[t];
                const double dx = home.x - other.x;
                const double dy = home.y - other.y;
                const double dz = home.z - other.z;
                const double d2 = (dx * dx + dy * dy) + dz * dz;
                const std::uint64_t ij = i_word | other.j_word;
                std::memcpy(&slot[used], &ij, sizeof ij);
                slot[used].distance = d2;
                used += static_cast<std::size_t>((home.j_word < other.j_word) & (d2 <= c2));
            }
        }
        used_ = used;
    }

    // Every home point [home_begin, home_end) against the cell [begin, end).
    void cell_with_cell(std::int32_t home_begin, std::int32_t home_end, std::int32_t begin,
                        std::int32_t end) {
        // Indices ascend within a cell: nothing to do when every index of the
        // other cell is at most the smallest home index.
        if (begin == end || points_[end - 1].j_word <= points_[home_begin].j_word) {
            return;
        }
        reserve(static_cast<std::size_t>(home_end - home_begin) *
                static_cast<std::size_t>(end - begin));
        for (std::int32_t s = home_begin; s < home_end; ++s) {
            point_with_run(s, begin, end);
        }
    }

    // Trims the output to the pairs found and, in plain mode, turns the
    // stored d2 into distances.
    void finish() {
        out_.resize(used_);
        if constexpr (!Scaled) {
            for (NeighborPair& pair : out_) {
                pair.distance = std::sqrt(pair.distance);
            }
        }
    }

  private:
    const SortedPoint* points_;
    double cutoff_;
    double c2_;
    std::vector<NeighborPair>& out_;
    std::size_t used_ = 0;
};

// Runs scan_all(scan) with the scan mode that the cutoff calls for and
// finishes the output.
template <class ScanAll>
void run_scan(const std::vector<SortedPoint>& points, double cutoff, std::vector<NeighborPair>& out,
              ScanAll scan_all) {
    const double c2 = cutoff * cutoff;
    if (c2 >= DBL_MIN && c2 <= DBL_MAX) {
        PairScan<false> scan(points, cutoff, out);
        scan_all(scan);
        scan.finish();
    } else {
        PairScan<true> scan(points, cutoff, out);
        scan_all(scan);
        scan.finish();
    }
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
    return true;
}

// Point indices in cell order, filling box.start: a counting sort that
// fills each cell from its end while walking the points backwards, so that
// indices ascend within a cell and each cell's end turns into its start.
std::vector<std::int32_t> sort_into_box(const std::vector<CellKey>& keys, CellBox& box) {
    const auto slots = static_cast<std::size_t>(box.nx * box.ny * box.nz);
    std::vector<std::int32_t>& start = box.start;
    start.assign(slots + 1, 0);
    for (const CellKey& key : keys) {
        ++start[static_cast<std::size_t>(box.slot(key))];
    }
    for (std::size_t c = 1; c <= slots; ++c) {
        start[c] += start[c - 1];
    }
    std::vector<std::int32_t> order(keys.size());
    for (std::size_t i = keys.size(); i-- > 0;) {
        const auto slot = static_cast<std::size_t>(box.slot(keys[i]));
        order[static_cast<std::size_t>(--start[slot])] = static_cast<std::int32_t>(i);
    }
    return order;
}

template <class Scan> void scan_box(const CellBox& box, Scan& scan) {
    const std::int32_t* const start = box.start.data();
    // Slot distance to the z-middle cell of each neighbouring column, in
    // (ox, oy) order.
    const std::int64_t sx = box.ny * box.nz;
    const std::int64_t sy = box.nz;
    const std::int64_t column[9] = {-sx - sy, -sx, -sx + sy, -sy, 0, sy, sx - sy, sx, sx + sy};
    const std::int64_t slots = box.nx * box.ny * box.nz;
    for (std::int64_t home = 0; home < slots; ++home) {
        const std::int32_t home_begin = start[home];
        const std::int32_t home_end = start[home + 1];
        if (home_begin == home_end) {
            continue;
        }
        if (home_end - home_begin == 1) {
            // One home point: each column's three cells, in z order, form one
            // run of points already in result order.
            std::size_t room = 0;
            for (const std::int64_t c : column) {
                room += static_cast<std::size_t>(start[home + c + 2] - start[home + c - 1]);
            }
            scan.reserve(room);
            for (const std::int64_t c : column) {
                scan.point_with_run(home_begin, start[home + c - 1], start[home + c + 2]);
            }
            continue;
        }
        for (const std::int64_t c : column) {
            for (std::int64_t z = home + c - 1; z <= home + c + 1; ++z) {
                scan.cell_with_cell(home_begin, home_end, start[z], start[z + 1]);
            }
        }
    }
}

// An occupied cell and its run of sorted points.
struct Cell {
    CellKey key;
    std::int32_t begin;
    std::int32_t end;
};

// Column binning, for clouds whose box has too many cells per point but
// whose (x, y) footprint has few columns per point, such as clusters far
// apart: every (x, y) column of the padded footprint has a slot, and each
// column lists its occupied cells by ascending z. As in the compact box, padding spares the
// neighbouring columns a bounds test and no x or y neighbour wraps into the box; z neighbours do
// not wrap either, since no key lies at either end of the z range.
struct ColumnGrid {
    std::int64_t x0, y0; // key of the first slot, padding included
    std::int64_t nx, ny;
    std::vector<std::int32_t> first; // first[c] .. first[c + 1]: column c's cells
    std::vector<Cell> cells;

    std::int64_t slot(const CellKey& k) const { return (k.x - x0) * ny + (k.y - y0); }
};

bool fits_column_grid(const KeyBounds& bounds, std::size_t points, ColumnGrid& grid) {
    const double area =
        static_cast<double>(bounds.padded_extent(0)) * static_cast<double>(bounds.padded_extent(1));
    if (!few_slots_per_point(area, points) || bounds.lo[2] == int32_min ||
        bounds.hi[2] == int32_max) {
        return false;
    }
    grid.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    grid.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    grid.nx = bounds.padded_extent(0);
    grid.ny = bounds.padded_extent(1);
    return true;
}

// Point indices in cell order, filling the grid's columns and cells: a
// counting sort into columns (indices ascending within a column), then each
// column sorted by z with ties kept in index order.
std::vector<std::int32_t> sort_into_columns(const std::vector<CellKey>& keys, ColumnGrid& grid) {
    const auto slots = static_cast<std::size_t>(grid.nx * grid.ny);
    std::vector<std::int32_t> start(slots + 1, 0);
    for (const CellKey& key : keys) {
        ++start[static_cast<std::size_t>(grid.slot(key))];
    }
    for (std::size_t c = 1; c <= slots; ++c) {
        start[c] += start[c - 1];
    }
    std::vector<std::int32_t> order(keys.size());
    for (std::size_t i = keys.size(); i-- > 0;) {
        const auto slot = static_cast<std::size_t>(grid.slot(keys[i]));
        order[static_cast<std::size_t>(--start[slot])] = static_cast<std::int32_t>(i);
    }
    const auto by_z_then_index = [&keys](std::int32_t a, std::int32_t b) {
        const std::int32_t za = keys[static_cast<std::size_t>(a)].z;
        const std::int32_t zb = keys[static_cast<std::size_t>(b)].z;
        return za < zb || (za == zb && a < b);
    };
    grid.first.resize(slots + 1);
    grid.cells.clear();
    for (std::size_t c = 0; c < slots; ++c) {
        grid.first[c] = static_cast<std::int32_t>(grid.cells.size());
        const std::int32_t begin = start[c];
        const std::int32_t end = start[c + 1];
        if (end - begin > 1) {
            std::sort(order.begin() + begin, order.begin() + end, by_z_then_index);
        }
        for (std::int32_t s = begin; s < end; ++s) {
            const CellKey& key = keys[static_cast<std::size_t>(order[static_cast<std::size_t>(s)])];
            if (s == begin || grid.cells.back().key.z != key.z) {
                grid.cells.push_back({key, s, s});
            }
            grid.cells.back().end = s + 1;
        }
    }
    grid.first[slots] = static_cast<std::int32_t>(grid.cells.size());
    return order;
}

template <class Scan> void scan_columns(const ColumnGrid& grid, Scan& scan) {
    const std::int32_t* const first = grid.first.data();
    const Cell* const cells = grid.cells.data();
    const std::int64_t ny = grid.ny;
    // Slot distance to each neighbouring column, in (ox, oy) order.
    const std::int64_t column[9] = {-ny - 1, -ny, -ny + 1, -1, 0, 1, ny - 1, ny, ny + 1};
    const std::int64_t slots = grid.nx * grid.ny;
    for (std::int64_t home_column = 0; home_column < slots; ++home_column) {
        const std::int32_t home_first = first[home_column];
        const std::int32_t home_last = first[home_column + 1];
        if (home_first == home_last) {
            continue;
        }
        // Per neighbouring column, the first cell not below the current home
        // cell's lowest z target; home cells ascend in z, so these only move
        // forward.
        std::int32_t at[9];
        for (int c = 0; c < 9; ++c) {
            at[c] = first[home_column + column[c]];
        }
        for (std::int32_t h = home_first; h < home_last; ++h) {
            const Cell& home = cells[h];
            const std::int32_t z = home.key.z;
            const bool single = home.end - home.begin == 1;
            for (int c = 0; c < 9; ++c) {
                const std::int32_t column_end = first[home_column + column[c] + 1];
                std::int32_t lo = at[c];
                while (lo < column_end && cells[lo].key.z < z - 1) {
                    ++lo;
                }
                at[c] = lo;
                std::int32_t hi = lo;
                while (hi < column_end && cells[hi].key.z <= z + 1) {
                    ++hi;
                }
                if (hi == lo) {
                    continue;
                }
                if (single) {
                    // As in the compact scan: the column's cells are one run.
                    const std::int32_t begin = cells[lo].begin;
                    const std::int32_t end = cells[hi - 1].end;
                    scan.reserve(static_cast<std::size_t>(end - begin));
                    scan.point_with_run(home.begin, begin, end);
                    continue;
                }
                for (std::int32_t other = lo; other < hi; ++other) {
                    scan.cell_with_cell(home.begin, home.end, cells[other].begin, cells[other].end);
                }
            }
        }
    }
}

// Sparse binning, for anything else (clusters far apart, saturated or
// far-out cells): the occupied cells sorted by key, and a sweep that keeps
// one pointer per neighbouring column.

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
        if (at_range_edge(k)) {
            for (int ox = -1; ox <= 1; ++ox) {
                for (int oy = -1; oy <= 1; ++oy) {
                    for (int oz = -1; oz <= 1; ++oz) {
                        const CellKey target{wrap_add(k.x, ox), wrap_add(k.y, oy),
                                             wrap_add(k.z, oz)};
                        const auto found = std::lower_bound(
                            cells.begin(), cells.end(), target,
                            [](const Cell& c, const CellKey& t) { return c.key < t; });
                        if (found != cells.end() && found->key == target) {
                            scan.cell_with_cell(home.begin, home.end, found->begin, found->end);
                        }
                    }
                }
            }
            continue;
        }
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
                    ++last;
                }
                if (last == at) {
                    continue;
                }
                if (home.end - home.begin == 1) {
                    // As in the compact scan: the column's cells are one run.
                    const std::int32_t begin = cells[at].begin;
                    const std::int32_t end = cells[last - 1].end;
                    scan.reserve(static_cast<std::size_t>(end - begin));
                    scan.point_with_run(home.begin, begin, end);
                    continue;
                }
                for (std::size_t other = at; other < last; ++other) {
                    scan.cell_with_cell(home.begin, home.end, cells[other].begin, cells[other].end);
                }
            }
        }
    }
}

} // namespace

std::int32_t cell_index(double coordinate, double cutoff) {
    const double f = std::floor(coordinate / cutoff);
    // Written so that NaN fails the range test; converting only in-range
    // values keeps the cast defined.
    if (f >= -2147483648.0 && f <= 2147483647.0) {
        return static_cast<std::int32_t>(f);
    }
    return int32_min;
}

std::vector<NeighborPair> neighbor_pairs(const PointList& coords, double cutoff) {
    const std::int32_t n = checked_point_count(coords, "neighbor_pairs");
    std::vector<NeighborPair> result;
    // A NaN cutoff could only put every point into one cell and then reject
    // every pair, so it is answered at once like a cutoff <= 0.
    if (!(cutoff > 0.0) || n < 2) {
        return result;
    }
    std::vector<CellKey> keys(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Vec3& p = coords[i];
        keys[i] = {cell_index(p[0], cutoff), cell_index(p[1], cutoff), cell_index(p[2], cutoff)};
    }
    const KeyBounds bounds(keys);
    CellBox box;
    ColumnGrid grid;
    if (fits_compact_box(bounds, keys.size(), box)) {
        const std::vector<SortedPoint> points = gather(coords, sort_into_box(keys, box));
        run_scan(points, cutoff, result, [&box](auto& scan) { scan_box(box, scan); });
    } else if (fits_column_grid(bounds, keys.size(), grid)) {
        const std::vector<SortedPoint> points = gather(coords, sort_into_columns(keys, grid));
        run_scan(points, cutoff, result, [&grid](auto& scan) { scan_columns(grid, scan); });
    } else {
        const std::vector<std::int32_t> order = sort_by_cell(keys);
        const std::vector<Cell> cells = occupied_cells(keys, order);
        const std::vector<SortedPoint> points = gather(coords, order);
        run_scan(points, cutoff, result, [&cells](auto& scan) { scan_cells(cells, scan); });
    }
    return result;
}

} // namespace zelnar
