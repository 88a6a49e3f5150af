// Whether two points lie within a cutoff of each other, decided on their
// exact distance: sqrt(dx^2 + dy^2 + dz^2) with every difference, square and
// sum taken without rounding, compared with the cutoff. The neighbour search
// decides so where cutoff * cutoff leaves the normal range of doubles (there
// the rounded squared distance would say little).
//
// Most pairs are decided at once on the rounded differences, scaled by the
// power of two that brings the cutoff into [1, 2): their length is known to
// far better than 2^-45 of the cutoff. Pairs closer to the boundary than
// that are decided in exact integer arithmetic: every double is an integer
// times a power of two, so the differences (each the rounded difference
// plus its exact rounding error) and the cutoff become integers on the grid
// of the finest bit among them, and their squares are compared exactly.
//
// A NaN difference never passes. With an infinite cutoff every other pair
// passes, an infinite difference included.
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

namespace zelnar {

namespace {

// A natural number in 32-bit limbs, least significant first, with room for
// the square of the widest value needed here: an exact difference spans at
// most 2^1024 down to 2^-1074, 2098 bits.
class Natural {
  public:
    static constexpr std::size_t capacity = 140;

    // m * 2^shift.
    static Natural shifted(std::uint64_t m, int shift) {
        Natural out;
        const auto limb = static_cast<std::size_t>(shift / 32);
        const int bit = shift % 32;
        // m < 2^53 and bit < 32: the shifted value has at most 85 bits.
        const std::uint64_t low = m << bit;
        const std::uint64_t high = bit == 0 ? 0 : m >> (64 - bit);
        out.limbs_[limb] = static_cast<std::uint32_t>(low);
        out.limbs_[limb + 1] = static_cast<std::uint32_t>(low >> 32);
        out.limbs_[limb + 2] = static_cast<std::uint32_t>(high);
        out.size_ = limb + 3;
        out.trim();
        return out;
    }

    friend Natural operator+(const Natural& a, const Natural& b) {
        Natural out;
        std::uint64_t carry = 0;
        out.size_ = std::max(a.size_, b.size_);
        for (std::size_t k = 0; k < out.size_; ++k) {
            carry += std::uint64_t{a.limbs_[k]} + b.limbs_[k];
            out.limbs_[k] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        out.limbs_[out.size_] = static_cast<std::uint32_t>(carry);
        out.size_ += carry != 0 ? 1 : 0;
        return out;
    }

    // a - b, for a >= b.
    friend Natural operator-(const Natural& a, const Natural& b) {
        Natural out;
        std::int64_t borrow = 0;
        out.size_ = a.size_;
        for (std::size_t k = 0; k < a.size_; ++k) {
            const std::int64_t v = std::int64_t{a.limbs_[k]} - b.limbs_[k] - borrow;
            borrow = v < 0 ? 1 : 0;
            out.limbs_[k] = static_cast<std::uint32_t>(v + (borrow << 32));
        }
        out.trim();
        return out;
    }

    Natural squared() const {
        Natural out;
        out.size_ = 2 * size_;
        for (std::size_t i = 0; i < size_; ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < size_; ++j) {
                carry += std::uint64_t{limbs_[i]} * limbs_[j] + out.limbs_[i + j];
                out.limbs_[i + j] = static_cast<std::uint32_t>(carry);
                carry >>= 32;
            }
            out.limbs_[i + size_] = static_cast<std::uint32_t>(carry);
        }
        out.trim();
        return out;
    }

    friend bool operator<=(const Natural& a, const Natural& b) {
        if (a.size_ != b.size_) {
            return a.size_ < b.size_;
        }
        for (std::size_t k = a.size_; k-- > 0;) {
            if (a.limbs_[k] != b.limbs_[k]) {
                return a.limbs_[k] < b.limbs_[k];
            }
        }
        return true;
    }

  private:
    void trim() {
        while (size_ > 0 && limbs_[size_ - 1] == 0) {
            --size_;
        }
    }

    std::array<std::uint32_t, capacity> limbs_{};
    std::size_t size_ = 0;
};

// A finite double as m * 2^e, m a whole number below 2^53 (0 for zero).
struct Dyadic {
    std::uint64_t m;
    int e;
    bool negative;
};

Dyadic dyadic(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto field = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    return field == 0 ? Dyadic{fraction, -1074, x < 0.0}
                      : Dyadic{fraction | (std::uint64_t{1} << 52), field - 1075, x < 0.0};
}

// Whether |a - b| summed in squares over the axes, exactly, is at most
// cutoff^2; a, b and cutoff finite, every rounded difference finite.
[[gnu::noinline, gnu::cold]] bool within_in_integers(const double* a, const double* b,
                                                     double cutoff) {
    // Each exact difference as its rounded value plus the rounding error
    // (both exact doubles, by the two-sum of Knuth).
    std::array<Dyadic, 7> parts{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double sum = a[k] - b[k];
        const double back = sum - a[k];
        const double error = (a[k] - (sum - back)) + (-b[k] - back);
        parts[2 * k] = dyadic(sum);
        parts[2 * k + 1] = dyadic(error);
    }
    parts[6] = dyadic(cutoff);
    int lowest = 0;
    bool any = false;
    for (const Dyadic& p : parts) {
        if (p.m != 0) {
            lowest = any ? std::min(lowest, p.e) : p.e;
            any = true;
        }
    }
    const auto natural = [lowest](const Dyadic& p) {
        return p.m == 0 ? Natural{} : Natural::shifted(p.m, p.e - lowest);
    };
    Natural sum_of_squares;
    for (std::size_t k = 0; k < 3; ++k) {
        const Dyadic& rounded = parts[2 * k];
        const Dyadic& error = parts[2 * k + 1];
        // |rounded + error|: the error is below half a unit of the rounded
        // value, so the rounded value's sign is the difference's.
        const Natural r = natural(rounded);
        const Natural e = natural(error);
        const Natural difference = rounded.negative == error.negative ? r + e : r - e;
        sum_of_squares = sum_of_squares + difference.squared();
    }
    return sum_of_squares <= natural(parts[6]).squared();
}

// Whether the exact distance between the points a and b is at most
// `cutoff` (see the top of this file). Differences are scaled by 2^-e, e the
// cutoff's exponent, in two factors (2^-e need not be a normal double).
struct ExactCutoff {
    double cutoff;
    int exponent;
    double scale_first;
    double scale_second;
    double surely_inside;
    double surely_outside;

    explicit ExactCutoff(double c)
        : cutoff(c), exponent(std::isfinite(c) && c > 0.0 ? std::ilogb(c) : 0),
          scale_first(std::ldexp(1.0, -exponent / 2)),
          scale_second(std::ldexp(1.0, -exponent - -exponent / 2)),
          surely_inside(std::ldexp(c, -exponent) * (1.0 - 0x1p-45)),
          surely_outside(std::ldexp(c, -exponent) * (1.0 + 0x1p-45)) {}

    bool within(const double* a, const double* b) const {
        const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
        if (std::isnan(d[0]) || std::isnan(d[1]) || std::isnan(d[2])) {
            // GCOVR_EXCL_START: a NaN difference needs a NaN coordinate or the same
            // infinity twice; the search sets such points aside, or pairs them by their
            // infinities (infinite_cutoff.hpp), before any distance is decided here.
            return false;
            // GCOVR_EXCL_STOP
        }
        if (std::isinf(cutoff)) {
            return true;
        }
        // The rounded differences, scaled exactly (or flushed where far
        // below the cutoff, which changes their length by far less than the
        // margin): their length is within 2^-50 of the exact one, relative.
        double scaled[3];
        for (std::size_t k = 0; k < 3; ++k) {
            scaled[k] = d[k] * scale_first * scale_second;
        }
        const double length =
            std::sqrt((scaled[0] * scaled[0] + scaled[1] * scaled[1]) + scaled[2] * scaled[2]);
        if (length <= surely_inside) {
            return true;
        }
        if (!(length < surely_outside)) {
            return false;
        }
        return within_in_integers(a, b, cutoff);
    }
};

} // namespace

} // namespace zelnar
