// Cells that hold points from far apart. A cell index that leaves the signed
// 32-bit range saturates to INT32_MIN, so one cell with an INT32_MIN
// component can hold points that lie anywhere along that axis (a cutoff far
// below the coordinates' magnitude, a cloud far from the origin). Comparing
// every point of such a cell with every point of it, or of a neighbour, would
// be quadratic; here the points of the two cells are binned again, into a
// finer grid that never saturates, and only points in neighbouring fine cells
// are compared. The pairs found are the ones the plain comparison would find,
// and they are handed on in the same order (by ascending i, then j).
//
// The fine grid: cells of edge W = 2^k, the smallest power of two with
// W >= cutoff * (1 + 2^-20). A pair passes the distance test only if its
// coordinates differ by at most cutoff * (1 + 6 * 2^-53) on every axis (the
// rounding of the differences, the squares and their sum), so by less than
// W: its fine cells are neighbours. The fine index of a coordinate x is
// floor(x / W), exact because W is a power of two; beyond 2^52 cells from
// the origin, where consecutive doubles lie a cell or more apart, each double
// gets an index of its own, counted on from 2^52, so that no index overflows
// and points at distinct coordinates never share a cell.
//
// With an infinite cutoff every finite pair passes and the cells are not
// subdivided: the search is then as quadratic as its result.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/radix_sort.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// A cell of the fine grid.
struct FineKey {
    std::int64_t x;
    std::int64_t y;
    std::int64_t z;

    friend bool operator==(const FineKey&, const FineKey&) = default;
    friend auto operator<=>(const FineKey&, const FineKey&) = default;
};

// k of the fine cell edge W = 2^k.
int fine_exponent(double cutoff) {
    int k = std::ilogb(cutoff) + 1;
    if (std::ldexp(1.0, k) < cutoff * (1.0 + 0x1p-20)) {
        ++k;
    }
    return k;
}

// The fine index of a finite coordinate with cells of edge 2^k.
std::int64_t fine_index(double x, int k) {
    constexpr double far = 0x1p52;
    const double t = std::ldexp(x, -k);
    if (std::fabs(t) < far) {
        return static_cast<std::int64_t>(std::floor(t));
    }
    // From 2^52 cells on, one index per double: the bit patterns of positive
    // doubles count them in order.
    const auto bits = [](double v) { return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v)); };
    const std::int64_t index = std::int64_t{1} << 52;
    const std::int64_t beyond = bits(std::fabs(x)) - bits(std::ldexp(1.0, 52 + k));
    return x > 0.0 ? index + beyond : -(index + beyond);
}

// Whether a cell key has a saturated component.
bool saturated(const CellKey& k) {
    constexpr std::int32_t low = std::numeric_limits<std::int32_t>::min();
    return k.x == low || k.y == low || k.z == low;
}

template <class Scan> class SaturatedCells {
  public:
    SaturatedCells(const SortedPoints& points, double cutoff, WorkMeter& meter)
        : points_(points), cutoff_(cutoff), exponent_(fine_exponent(cutoff)), meter_(meter) {}

    // The home cell `home`, the sorted points [begin, end), against the
    // cells of its neighbourhood in offset order (cells.begin[s] ..
    // cells.end[s] for the s-th neighbour key, `neighbour(s)`), handing the
    // pairs to `scan`. Pairs that involve a saturated cell and would need
    // many comparisons go through the fine grid; the others through the
    // plain scan.
    template <class Neighbour>
    void scan_home(Scan& scan, const CellKey& home, std::int32_t begin, std::int32_t end,
                   const Runs<27>& cells, Neighbour neighbour) {
        Runs<27> plain{};
        const bool subdivide = std::isfinite(cutoff_);
        for (int s = 0; s < 27; ++s) {
            const std::int64_t candidates =
                static_cast<std::int64_t>(end - begin) * (cells.end[s] - cells.begin[s]);
            if (!subdivide || candidates <= few_candidates ||
                !(saturated(home) || saturated(neighbour(s)))) {
                plain.begin[s] = cells.begin[s];
                plain.end[s] = cells.end[s];
                continue;
            }
            // The plain cells so far come first, in offset order.
            scan.home_cell_with_cells(plain);
            plain = {};
            scan.emit(pairs_between(begin, end, cells.begin[s], cells.end[s]));
        }
        scan.home_cell_with_cells(plain);
    }

  private:
    // Below this many comparisons the plain scan is cheaper than a fine grid.
    static constexpr std::int64_t few_candidates = 4096;

    struct Entry {
        FineKey key;
        std::int32_t at; // position among the sorted points
    };

    using FineCell = KeyedCell<FineKey>;

    // The sorted points [begin, end) with their fine keys, in fine key order.
    std::vector<Entry> entries(std::int32_t begin, std::int32_t end) const {
        std::vector<Entry> out(static_cast<std::size_t>(end - begin));
        in_blocks(out.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t e = first; e < last; ++e) {
                const auto at = static_cast<std::size_t>(begin) + e;
                out[e] = {{fine_index(points_.x[at], exponent_), fine_index(points_.y[at], exponent_),
                           fine_index(points_.z[at], exponent_)},
                          static_cast<std::int32_t>(at)};
            }
        });
        const auto digit = [](const Entry& e, int d) {
            const std::int64_t v = d < 4 ? e.key.z : d < 8 ? e.key.y : e.key.x;
            const std::uint64_t biased = static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
            return static_cast<std::size_t>((biased >> (16 * (d % 4))) & 0xffffU);
        };
        const auto less = [](const Entry& a, const Entry& b) {
            return a.key != b.key ? a.key < b.key : a.at < b.at;
        };
        sort_by_digits(out, 12, digit, less, meter_);
        return out;
    }

    // Appends the entries' points to `to` from position `first` on, and
    // their fine cells to `cells`.
    void place(const std::vector<Entry>& from, SortedPoints& to, std::size_t first,
               std::vector<FineCell>& cells) const {
        for (std::size_t e = 0; e < from.size(); ++e) {
            const auto at = static_cast<std::size_t>(from[e].at);
            const std::size_t s = first + e;
            to.x[s] = points_.x[at];
            to.y[s] = points_.y[at];
            to.z[s] = points_.z[at];
            to.j_word[s] = points_.j_word[at];
            if (cells.empty() || cells.back().key != from[e].key) {
                cells.push_back({from[e].key, static_cast<std::int32_t>(s), 0});
            }
            cells.back().end = static_cast<std::int32_t>(s) + 1;
        }
        meter_.add(from.size());
    }

    // The pairs (i, j), i < j, with i among the sorted points [home_begin,
    // home_end) and j among [other_begin, other_end), that pass the scan's
    // test, sorted by i, then j, with their distances.
    std::vector<NeighborPair> pairs_between(std::int32_t home_begin, std::int32_t home_end,
                                            std::int32_t other_begin, std::int32_t other_end) {
        const bool same = home_begin == other_begin;
        const std::vector<Entry> homes = entries(home_begin, home_end);
        const std::vector<Entry> others = same ? std::vector<Entry>{} : entries(other_begin, other_end);
        // The homes' points, then the others' (the same points where the
        // home cell meets itself), each in fine key order.
        const std::size_t count = homes.size() + others.size();
        SortedPoints fine{std::vector<double>(count + SortedPoints::padding),
                          std::vector<double>(count + SortedPoints::padding),
                          std::vector<double>(count + SortedPoints::padding),
                          std::vector<std::uint64_t>(count + SortedPoints::padding)};
        std::vector<FineCell> home_cells;
        std::vector<FineCell> other_cells;
        place(homes, fine, 0, home_cells);
        if (same) {
            other_cells = home_cells;
        } else {
            place(others, fine, homes.size(), other_cells);
        }

        std::vector<NeighborPair> pairs;
        const PairSink collect = [&pairs](std::span<const NeighborPair> found) {
            pairs.insert(pairs.end(), found.begin(), found.end());
        };
        Scan scan(fine, cutoff_, collect, meter_);
        sweep_cells(home_cells, other_cells, scan);
        scan.finish();

        const auto digit = [](const NeighborPair& p, int d) {
            const std::int32_t v = d < 2 ? p.j : p.i;
            return static_cast<std::size_t>((static_cast<std::uint32_t>(v) >> (16 * (d % 2))) & 0xffffU);
        };
        const auto less = [](const NeighborPair& a, const NeighborPair& b) {
            return a.i != b.i ? a.i < b.i : a.j < b.j;
        };
        sort_by_digits(pairs, 4, digit, less, meter_);
        return pairs;
    }

    const SortedPoints& points_;
    double cutoff_;
    int exponent_;
    WorkMeter& meter_;
};

} // namespace

} // namespace zelnar
