// The exact distance decision in fixed point (FixedPointDecision):
// differences in units 2^-112 of the cutoff, their squares summed in 192
// bits, with what lies below a unit judged by its sign and size
// (SmallParts). It takes the pairs the word (word_decision.hpp) leaves
// open; see exact_distance.hpp.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/exact_sum.hpp"

namespace zelnar {

namespace {

// A 192-bit whole number, kept modulo 2^192: sums that are known to lie
// well inside (-2^191, 2^191) are exact in it whatever their terms' sizes.
struct Wrapped192 {
    Uint128 low = 0;
    std::uint64_t high = 0;

    void add(Uint128 v_low, std::uint64_t v_high) {
        const Uint128 sum = low + v_low;
        high += v_high + (sum < low ? 1 : 0);
        low = sum;
    }

    // v^2, v below 2^114: three 64-bit products.
    void add_square(Uint128 v) {
        const auto lo = static_cast<std::uint64_t>(v);
        const auto hi = static_cast<std::uint64_t>(v >> 64);
        const Uint128 twice_cross = (static_cast<Uint128>(lo) * hi) << 1; // below 2^115
        add(static_cast<Uint128>(lo) * lo, 0);
        add(twice_cross << 64, static_cast<std::uint64_t>(twice_cross >> 64) + hi * hi);
    }

    bool is_zero() const { return low == 0 && high == 0; }
    bool is_negative() const { return (high >> 63) != 0; }
    // Whether |value| >= 2^128 (for a value inside (-2^191, 2^191)).
    bool beyond_two_words() const { return high != 0 && high != ~std::uint64_t{0}; }
};

// The parts of a squared distance below FixedPointDecision's units, each
// known by its sign and the range of its magnitude, 2^low <= |part| <
// 2^high:
// - for an axis whose rounding error e has bits below the unit, split into
//   a whole part and the rest f (|f| < u): the square of the difference
//   less that of r + (e - f), f (2 (r + e - f) + f), from 2^(ilogb f +
//   ilogb r - 1) up to 2^(ilogb f + ilogb r + 3), with the sign of fr;
// - the squares of the differences with bits below the unit (each below
//   2^(E - 59)), taken together (T, positive), from 2^(2t - 1) up to
//   2^(2t + 4), t the ilogb of the largest.
class SmallParts {
  public:
    void add_small_difference(int ilogb_r) {
        tiny_top_ = tiny_ ? std::max(tiny_top_, ilogb_r) : ilogb_r;
        tiny_ = true;
    }

    // low: the lower bound's exponent; the upper one is 4 more.
    void add_error_part(bool negative, int low) { errors_[count_++] = {negative, low}; }

    bool empty() const { return count_ == 0 && !tiny_; }

    // The largest upper bound of a part's exponent.
    int highest() const {
        int high = tiny_ ? 2 * tiny_top_ + 4 : nothing;
        for (int k = 0; k < count_; ++k) {
            high = std::max(high, errors_[k].low + 4);
        }
        return high;
    }

    // The sign of the sum where all parts share it, or where one part
    // outweighs all the others (at most three, so below 4 times the largest
    // of their bounds): 1 positive, -1 negative, 0 where neither holds. Not
    // for an empty sum.
    int dominant_sign() const {
        bool negative = false;
        bool positive = tiny_;
        for (int k = 0; k < count_; ++k) {
            (errors_[k].negative ? negative : positive) = true;
        }
        if (negative != positive) {
            return negative ? -1 : 1;
        }
        int top = -1; // T
        int top_low = tiny_ ? 2 * tiny_top_ - 1 : nothing;
        for (int k = 0; k < count_; ++k) {
            if (errors_[k].low > top_low) {
                top = k;
                top_low = errors_[k].low;
            }
        }
        int others = tiny_ && top >= 0 ? 2 * tiny_top_ + 4 : nothing;
        for (int k = 0; k < count_; ++k) {
            if (k != top) {
                others = std::max(others, errors_[k].low + 4);
            }
        }
        if (others + 2 > top_low) {
            return 0;
        }
        return top >= 0 && errors_[top].negative ? -1 : 1;
    }

  private:
    static constexpr int nothing = std::numeric_limits<int>::min() / 2;

    struct ErrorPart {
        bool negative;
        int low;
    };

    std::array<ErrorPart, 3> errors_;
    int count_ = 0;
    bool tiny_ = false;
    int tiny_top_ = 0;
};

// The exact decision in fixed point, for pairs whose rounded squared length
// lies within 2^-44 of the cutoff's square, c = m * 2^E (m in [1, 2)).
// Lengths are counted in units u = 2^(E - 112), squares in u^2. Each axis's exact
// difference is r + e (rounded difference and rounding error):
// - where r is a whole multiple of u, so is r + e less the bits of e below
//   u (f); that whole number lies below 2^114 (|r| < 2^(E + 2) holds here),
//   and its square goes into a 192-bit sum, from which c^2 is taken. As
//   |d^2 - c^2| < 2^-43 c^2 < 2^183 u^2, the sum is exact modulo 2^192.
//   What f adds is a small part (SmallParts), below 2^115 u^2;
// - where r has bits below u, r lies below 2^(E - 59) (its 53 bits reach
//   at most 2^59 units), and its square is a small part, below 2^(2E - 118).
// A sum of 2^128 or more outweighs the small parts, as does any sum where
// they add to less than u^2: its sign decides the pair. A sum of zero
// leaves the pair to the largest small part, where it outweighs the
// others. Only pairs built with a sum that cancels to below 2^128 units
// while small parts reach a unit, or with small parts that cancel to within
// a few bits of each other, are left to the general sum (ExactSum).
class FixedPointDecision {
  public:
    // cutoff = m * 2^exponent, finite and above zero (any other is never
    // decided here).
    FixedPointDecision(double cutoff, int exponent)
        : unit_exponent_(exponent - 112), largest_(std::ldexp(1.0, exponent + 2)),
          minus_c2_(std::isfinite(cutoff) && cutoff > 0.0 ? minus_square(cutoff, unit_exponent_)
                                                          : Wrapped192{}) {}

    // dx, dy, dz: the rounded differences a - b (as values, see
    // ExactCutoff::within).
    ExactOutcome decide(const double* a, const double* b, double dx, double dy, double dz) const {
        Wrapped192 sum = minus_c2_;
        SmallParts small;
        if (!add_axis(a[0], b[0], dx, sum, small) || !add_axis(a[1], b[1], dy, sum, small) ||
            !add_axis(a[2], b[2], dz, sum, small)) {
            return ExactOutcome::undecided; // GCOVR_EXCL_LINE: see add_axis
        }
        if (sum.is_zero()) {
            const int sign = small.empty() ? -1 : small.dominant_sign();
            return sign < 0   ? ExactOutcome::within
                   : sign > 0 ? ExactOutcome::beyond
                              : ExactOutcome::undecided;
        }
        // At most four small parts: below 2^(highest + 2).
        if (sum.beyond_two_words() || small.highest() + 2 <= 2 * unit_exponent_) {
            return sum.is_negative() ? ExactOutcome::within : ExactOutcome::beyond;
        }
        return ExactOutcome::undecided;
    }

  private:
    // One axis's share: the square of the exact difference a - b (r its
    // rounded value) into the sum and the small parts. False where r is too
    // large to be held, which a pair near the cutoff never has. Inlined:
    // called apart, three times a decision, it cost a fifth of the time.
    [[gnu::always_inline]] bool add_axis(double a, double b, double r, Wrapped192& sum,
                                         SmallParts& small) const {
        if (r == 0.0) {
            return true; // and so is the rounding error
        }
        const double e = rounding_error(a, b, r);
        const Dyadic rd = dyadic(r);
        if (rd.e < unit_exponent_) {
            small.add_small_difference(ilogb_of(rd));
            return true;
        }
        if (!(std::fabs(r) < largest_)) {
            return false; // GCOVR_EXCL_LINE: the rounded length is near the cutoff
        }
        Uint128 v = static_cast<Uint128>(rd.m) << (rd.e - unit_exponent_);
        // Branches, though whether e is zero is as random as the points:
        // taken apart by prediction, the three axes' chains of shifts and
        // products overlap. Written without them (a zero error as a whole
        // one of no units, the sign applied by a mask), random pairs near
        // 2^600 took 38 to 51 ns a decision instead of 27.
        if (e != 0.0) {
            // |e| is at most half a unit in the last place of r.
            const Dyadic ed = dyadic(e);
            Uint128 whole = 0;
            if (ed.e >= unit_exponent_) {
                whole = static_cast<Uint128>(ed.m) << (ed.e - unit_exponent_);
            } else {
                const int below = unit_exponent_ - ed.e;
                const std::uint64_t rest =
                    below < 64 ? ed.m & ((std::uint64_t{1} << below) - 1) : ed.m;
                whole = below < 64 ? ed.m >> below : 0;
                if (rest != 0) {
                    const int ilogb_rest = ed.e + static_cast<int>(std::bit_width(rest)) - 1;
                    small.add_error_part(rd.negative != ed.negative, ilogb_rest + ilogb_of(rd) - 1);
                }
            }
            v = rd.negative == ed.negative ? v + whole : v - whole;
        }
        sum.add_square(v);
        return true;
    }

    // -c^2 in units 2^(2 unit_exponent), modulo 2^192: m_c^2 shifted by
    // 2 (lsb(c) - unit_exponent), which is 120 for a normal cutoff and up
    // to 224 for a subnormal one (whose m_c has fewer bits).
    static Wrapped192 minus_square(double cutoff, int unit_exponent) {
        const Dyadic c = dyadic(cutoff);
        const Uint128 square = static_cast<Uint128>(c.m) * c.m;
        const int shift = 2 * (c.e - unit_exponent);
        Wrapped192 c2;
        if (shift < 128) {
            c2.add(square << shift, static_cast<std::uint64_t>(square >> (128 - shift)));
        } else if (shift < 192) {
            c2.add(0, static_cast<std::uint64_t>(square) << (shift - 128));
        }
        Wrapped192 minus;
        minus.add(~c2.low, ~c2.high);
        minus.add(1, 0);
        return minus;
    }

    int unit_exponent_;
    double largest_;
    Wrapped192 minus_c2_;
};

} // namespace

} // namespace zelnar
