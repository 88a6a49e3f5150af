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
// The fine grid (FineGrid below) has cells a little wider than the cutoff.
// A pair passes the distance test only if its coordinates differ by at most
// cutoff * (1 + 6 * 2^-53) on every axis (the rounding of the differences,
// the squares and their sum), so by less than a fine cell: its fine cells
// are neighbours.
//
// With an infinite cutoff every finite pair passes and the cells are not
// subdivided: the search is then as quadratic as its result.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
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

// The fine grid. Its cells have edge W = m * 2^j, with 2^j between 1/128
// and 1/64 of the cutoff and m the smallest whole number that makes W >=
// cutoff * (1 + 2^-20): W exceeds the cutoff by under 2 %, so the fine
// neighbourhood holds few more points than the plain one would. The index of
// a coordinate x is floor(x / W) = floor(floor(x * 2^-j) / m), exact, since
// x * 2^-j is. Beyond 2^60 units of 2^j from the origin, consecutive doubles
// lie more than W apart, so only equal coordinates can pass; there each pair
// of consecutive doubles shares an index of its own, counted on from 2^61 in
// the order of their bit patterns, so that indices stay within 64 bits.
class FineGrid {
  public:
    // For a finite cutoff; an infinite one has no fine grid.
    explicit FineGrid(double cutoff)
        : j_(std::isfinite(cutoff)
                 ? std::max(std::ilogb(cutoff) - 6, std::numeric_limits<double>::min_exponent - 53)
                 : 0),
          m_(std::isfinite(cutoff)
                 ? static_cast<std::int64_t>(std::ceil(std::ldexp(cutoff, -j_) * (1.0 + 0x1p-20)))
                 : 1),
          scale_(std::ldexp(1.0, -j_ / 2)), scale_rest_(std::ldexp(1.0, -j_ - -j_ / 2)) {}

    // Indices near `x` are computed in floating point, exactly, relative to
    // the unit nearest x that is a multiple of m; indices far from it
    // divide as integers.
    void centre_on(const std::array<double, 3>& x) {
        for (std::size_t a = 0; a < 3; ++a) {
            const double t = units(x[a]);
            origin_[a] =
                std::fabs(t) < far ? floor_div(static_cast<std::int64_t>(std::floor(t))) * m_ : 0;
        }
    }

    // The index of the finite coordinate x on axis `axis`.
    std::int64_t index(double x, std::size_t axis) const {
        const double t = units(x);
        if (!(std::fabs(t) < far)) {
            const auto bits = [](double v) {
                return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v));
            };
            const std::int64_t beyond =
                (std::int64_t{1} << 61) +
                (bits(std::fabs(x)) - bits(std::ldexp(1.0, far_exponent + j_))) / 2;
            return x > 0.0 ? beyond : -beyond;
        }
        const std::int64_t offset = static_cast<std::int64_t>(std::floor(t)) - origin_[axis];
        if (offset > -near && offset < near) {
            // |offset / m| < 2^34: the rounded quotient is within 2^-18 of
            // the exact one, which is whole or at least 1/m from the next
            // whole number, so its floor is exact.
            return origin_[axis] / m_ + static_cast<std::int64_t>(std::floor(
                                            static_cast<double>(offset) / static_cast<double>(m_)));
        }
        return floor_div(offset + origin_[axis]);
    }

  private:
    static constexpr int far_exponent = 60;
    static constexpr double far = 0x1p60;
    static constexpr std::int64_t near = std::int64_t{1} << 40;

    // x * 2^-j, in two exact steps where 2^-j is not a normal double.
    double units(double x) const { return x * scale_ * scale_rest_; }

    std::int64_t floor_div(std::int64_t v) const { return v >= 0 ? v / m_ : -((-v + m_ - 1) / m_); }

    int j_;
    std::int64_t m_;
    double scale_;
    double scale_rest_;
    std::array<std::int64_t, 3> origin_{};
};

// Whether a cell key has a saturated component.
bool saturated(const CellKey& k) {
    constexpr std::int32_t low = std::numeric_limits<std::int32_t>::min();
    return k.x == low || k.y == low || k.z == low;
}

template <class Scan> class SaturatedCells {
  public:
    SaturatedCells(const SortedPoints& points, double cutoff, WorkMeter& meter)
        : points_(points), cutoff_(cutoff), grid_(cutoff), meter_(meter) {}

    // The home cell `home`, the sorted points [begin, end), against the
    // cells of its neighbourhood in offset order (cells.begin[s] ..
    // cells.end[s] for the s-th neighbour key, `neighbour(s)`), handing the
    // pairs to `scan`. Pairs that involve a saturated cell and would need
    // many comparisons go through the fine grid; the others through the
    // plain scan.
    // Whether the home cell `home`, with `homes` points, meets a neighbour
    // cell (the s-th, with cells.end[s] - cells.begin[s] points and key
    // neighbour(s)) where the comparisons are many and one of the two cells
    // is saturated: only then does it need scan_home.
    template <class Neighbour>
    bool needs_fine_grid(const CellKey& home, std::int32_t homes, const Runs<27>& cells,
                         Neighbour neighbour) const {
        for (int s = 0; s < 27; ++s) {
            if (fine(home, homes, cells.end[s] - cells.begin[s], neighbour(s))) {
                return true;
            }
        }
        return false;
    }

    // The home cell `home`, the sorted points [begin, end), against the
    // cells of its neighbourhood in offset order, handing the pairs to
    // `scan`: the pairs with the cells that need the fine grid through it,
    // the others through the plain scan.
    template <class Neighbour>
    void scan_home(Scan& scan, const CellKey& home, std::int32_t begin, std::int32_t end,
                   const Runs<27>& cells, Neighbour neighbour) {
        Runs<27> plain{};
        for (int s = 0; s < 27; ++s) {
            if (!fine(home, end - begin, cells.end[s] - cells.begin[s], neighbour(s))) {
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

    bool fine(const CellKey& home, std::int32_t homes, std::int32_t others,
              const CellKey& other) const {
        return std::isfinite(cutoff_) && std::int64_t{homes} * others > few_candidates &&
               (saturated(home) || saturated(other));
    }

    struct Entry {
        FineKey key;
        std::int32_t at; // position among the sorted points
    };

    using FineCell = KeyedCell<FineKey>;

    // The sorted points [begin, end) with their fine keys, in fine key order.
    std::vector<Entry> entries(std::int32_t begin, std::int32_t end) const {
        std::vector<Entry> out = filled<Entry>(static_cast<std::size_t>(end - begin), meter_);
        in_blocks(out.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t e = first; e < last; ++e) {
                const auto at = static_cast<std::size_t>(begin) + e;
                out[e] = {{grid_.index(points_.x[at], 0), grid_.index(points_.y[at], 1),
                           grid_.index(points_.z[at], 2)},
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
        sort_by_digits<12>(out, digit, less, meter_);
        return out;
    }

    // Appends the entries' points to `to` from position `first` on, and
    // their fine cells to `cells`.
    void place(const std::vector<Entry>& from, SortedPoints& to, std::size_t first,
               std::vector<FineCell>& cells) const {
        cells.reserve(from.size());
        in_blocks(from.size(), meter_, [&](std::size_t begin, std::size_t end) {
            for (std::size_t e = begin; e < end; ++e) {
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
        });
    }

    // The pairs (i, j), i < j, with i among the sorted points [home_begin,
    // home_end) and j among [other_begin, other_end), that pass the scan's
    // test, sorted by i, then j, with their distances.
    std::vector<NeighborPair> pairs_between(std::int32_t home_begin, std::int32_t home_end,
                                            std::int32_t other_begin, std::int32_t other_end) {
        const bool same = home_begin == other_begin;
        const auto first = static_cast<std::size_t>(home_begin);
        grid_.centre_on({points_.x[first], points_.y[first], points_.z[first]});
        // The homes' points, then the others' (the same points where the
        // home cell meets itself), each in fine key order. The keyed entries
        // go once they are placed, so that an interrupted sweep has less to
        // free.
        const auto homes = static_cast<std::size_t>(home_end - home_begin);
        const auto others =
            same ? std::size_t{0} : static_cast<std::size_t>(other_end - other_begin);
        SortedPoints fine = sorted_points(homes + others, meter_);
        std::vector<FineCell> home_cells;
        std::vector<FineCell> other_cells;
        place(entries(home_begin, home_end), fine, 0, home_cells);
        if (!same) {
            place(entries(other_begin, other_end), fine, homes, other_cells);
        }

        std::vector<NeighborPair> pairs;
        const PairSink collect = [&pairs](std::span<const NeighborPair> found) {
            pairs.insert(pairs.end(), found.begin(), found.end());
        };
        Scan scan(fine, cutoff_, collect, meter_);
        sweep_cells(home_cells, same ? home_cells : other_cells, scan);
        scan.finish();

        return by_i_then_j(pairs);
    }

    // The pairs sorted by i, then j: a counting sort on i, then each i's
    // few pairs by j.
    std::vector<NeighborPair> by_i_then_j(const std::vector<NeighborPair>& pairs) const {
        std::int32_t top = 0;
        in_blocks(pairs.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                top = std::max(top, pairs[k].i);
            }
        });
        std::vector<std::int32_t> start =
            filled<std::int32_t>(static_cast<std::size_t>(top) + 2, meter_);
        in_blocks(pairs.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                ++start[static_cast<std::size_t>(pairs[k].i) + 1];
            }
        });
        for (std::size_t i = 1; i < start.size(); ++i) {
            start[i] += start[i - 1];
        }
        std::vector<NeighborPair> sorted = filled<NeighborPair>(pairs.size(), meter_);
        std::vector<std::int32_t> next(start.begin(), start.end() - 1);
        in_blocks(pairs.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                const auto i = static_cast<std::size_t>(pairs[k].i);
                sorted[static_cast<std::size_t>(next[i]++)] = pairs[k];
            }
        });
        in_blocks(start.size() - 1, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const auto begin = sorted.begin() + start[i];
                const auto end = sorted.begin() + start[i + 1];
                for (auto k = begin + 1; k < end; ++k) {
                    const NeighborPair p = *k;
                    auto at = k;
                    for (; at > begin && (at - 1)->j > p.j; --at) {
                        *at = *(at - 1);
                    }
                    *at = p;
                }
            }
        });
        return sorted;
    }

    const SortedPoints& points_;
    double cutoff_;
    FineGrid grid_;
    WorkMeter& meter_;
};

} // namespace

} // namespace zelnar
