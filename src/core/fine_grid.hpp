// The fine grid of the neighbour search's crowded saturated cells: cells a
// little wider than the cutoff, indexed with 64-bit integers that never
// saturate, so that points that lie near each other fall into neighbouring
// fine cells wherever they are.
//
// A pair passes the distance test only if its coordinates differ by at most
// cutoff * (1 + 6 * 2^-53) on every axis (the rounding of the differences,
// the squares and their sum; an exact decision passes less), so by less
// than a fine cell: its fine cells are neighbours.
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

namespace zelnar {

namespace {

// floor(v) for |v| < 2^62: the truncation, one less where it went up. The
// library's floor is a call on targets without an instruction for it (the
// x86-64 baseline); a fine key takes up to two an axis, and cell_index
// one.
std::int64_t floor_to_int(double v) {
    const auto t = static_cast<std::int64_t>(v);
    return t - static_cast<std::int64_t>(static_cast<double>(t) > v);
}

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
            origin_cell_[a] = std::fabs(t) < far ? floor_div(floor_to_int(t)) : 0;
            origin_[a] = origin_cell_[a] * m_;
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
        const std::int64_t offset = floor_to_int(t) - origin_[axis];
        if (offset > -near && offset < near) {
            // offset is exact as a double, and the exact quotient q =
            // offset / m is whole (and then the rounded one is q itself) or
            // at least 1/m from either whole number beside it, while the
            // rounded one lies within |q| 2^-53 < 2^52 / m 2^-53 = 1 / (2m)
            // of it: its floor is exact.
            return origin_cell_[axis] +
                   floor_to_int(static_cast<double>(offset) / static_cast<double>(m_));
        }
        return floor_div(offset + origin_[axis]);
    }

  private:
    static constexpr int far_exponent = 60;
    static constexpr double far = 0x1p60;
    static constexpr std::int64_t near = std::int64_t{1} << 52;

    // x * 2^-j, in two exact steps where 2^-j is not a normal double.
    double units(double x) const { return x * scale_ * scale_rest_; }

    std::int64_t floor_div(std::int64_t v) const { return v >= 0 ? v / m_ : -((-v + m_ - 1) / m_); }

    int j_;
    std::int64_t m_;
    double scale_;
    double scale_rest_;
    std::array<std::int64_t, 3> origin_{};
    std::array<std::int64_t, 3> origin_cell_{}; // origin_ / m_
};

} // namespace

} // namespace zelnar
