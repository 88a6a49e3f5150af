// The first exact distance decision (WordDecision): each difference in one
// 64-bit word, in units 2^-60 of the cutoff; see exact_distance.hpp.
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
#include "core/vec3.hpp"

namespace zelnar {

namespace {

// The first exact decision, for pairs whose rounded squared length lies
// within 2^-44 of the cutoff's square, c = m * 2^E (m in [1, 2)): each
// difference is held in one 64-bit word, in units u = 2^(E - 60), and
// d^2 - c^2 in a signed 128-bit word, in units u^2. Each axis's exact
// difference is r + e (rounded difference and rounding error), |r| <
// 2^(E + 2) (below 2^62 units), and is one of:
// - whole: r and e are whole numbers of units, which holds without a test
//   where |a| and |b| are both 2^(E - 8) or more (their last places are a
//   unit or more), and is tested otherwise;
// - a whole r and an e below 2^-66 units: e (2r + e) is a part below the
//   units, kept as values;
// - small: |r| < u / 16, the square a part below the units;
// - otherwise, with bits below the unit (a point far nearer the origin
//   than the other, two points near a coordinate plane): truncated to
//   within two units, its square off by less than 2^64 units squared.
// The parts below the units, at most three and each below u^2 / 8, never
// reach half a unit squared. So where no difference was truncated, a sum
// other than zero decides the pair by its sign; where k were, a sum beyond
// k 2^64 does, and the pairs within it (d^2 within about 2^-56 c^2 of c^2,
// which have to be built) are left undecided, for FixedPointDecision. A
// sum of zero with nothing truncated (a tie of whole units: points on a
// lattice of the cutoff's size, a 3-4-5 triangle) leaves the pair to the
// parts below the units: where all have one sign, that sign; else the
// largest where it outweighs the others by its range (SmallParts); else
// their exact sum (ExactSum) over at most nine terms, without the large
// squares that cancelled.
//
// A cutoff below 2^-960, whose units would leave the normal range, is
// decided on the points scaled by 2^1000 (decide_scaled()).
//
// Costs beyond the rounded test's 4.3 ns (benchmarks/
// bench_exact_decisions.py): 7 to 11 ns where the differences are whole or
// small, 14 where one is truncated, 17 to 22 for a cutoff below 2^-960;
// FixedPointDecision, which shifts 53-bit integers into 192-bit sums,
// takes 13 to 30. Taking the parts below the unit exactly instead (the
// floors of r^2, 2re and e^2, each leaving a rest in [0, 1)) cost 25 to 30
// ns more than truncating them, and 2 to 4 ns on every other pair where it
// shared their code.
class WordDecision {
  public:
    // cutoff = m * 2^exponent, finite and above zero.
    WordDecision(double cutoff, int exponent) : WordDecision(mode_for(cutoff), cutoff, exponent) {}

    // Inlined, as is decide_in_units(), though called from more than one
    // place: a call keeps excess in memory, 1 to 3 ns a decision.
    [[gnu::always_inline]] ExactOutcome decide(const double* a, const double* b, double dx,
                                               double dy, double dz) const {
        if (mode_ != Mode::direct) {
            return mode_ == Mode::scaled ? decide_scaled(a, b) : ExactOutcome::undecided;
        }
        return decide_in_units(a, b, dx, dy, dz);
    }

  private:
    // Cutoffs below 2^-960, whose units would leave the normal range, are
    // decided on the points scaled by 2^1000 (see decide_scaled()); zero,
    // infinite and NaN ones never.
    enum class Mode { direct, scaled, unused };
    static constexpr double point_scale = 0x1p1000;

    static Mode mode_for(double cutoff) {
        if (!(std::isfinite(cutoff) && cutoff > 0.0)) {
            return Mode::unused;
        }
        return cutoff < 0x1p-960 ? Mode::scaled : Mode::direct;
    }

    WordDecision(Mode mode, double cutoff, int exponent)
        : mode_(mode), unit_exponent_(exponent + (mode == Mode::scaled ? 1000 : 0) - 60),
          to_units_(std::ldexp(1.0, -unit_exponent_)),
          small_below_(std::ldexp(1.0, unit_exponent_ - 4)),
          error_below_(std::ldexp(1.0, unit_exponent_ - 66)),
          whole_from_(std::ldexp(1.0, unit_exponent_ + 52)),
          largest_(std::ldexp(1.0, unit_exponent_ + 62)),
          minus_c2_(mode == Mode::unused
                        ? 0
                        : -static_cast<Int128>(square(static_cast<std::uint64_t>(
                              cutoff * (mode == Mode::scaled ? point_scale : 1.0) * to_units_)))) {}

    [[gnu::always_inline]] ExactOutcome decide_in_units(const double* a, const double* b, double dx,
                                                        double dy, double dz) const {
        // d^2 - c^2 in whole units squared: below 2^126 in magnitude.
        Int128 excess = minus_c2_;
        Below below;
        if (!add_axis(a, b, 0, dx, excess, below) || !add_axis(a, b, 1, dy, excess, below) ||
            !add_axis(a, b, 2, dz, excess, below)) {
            return ExactOutcome::undecided; // GCOVR_EXCL_LINE: never near the cutoff
        }
        // d^2 - c^2 = excess + (what the truncated differences leave
        // out, less than 2^64 units squared each) + (the parts below the
        // units, in (-1/2, 1/2)). Which way is as random as the points: no
        // branch on it.
        if (below.truncated != 0) {
            // excess decides unless it lies within what was left out: 0
            // within, 1 beyond, 2 undecided.
            const Int128 slack = static_cast<Int128>(below.truncated) << 64;
            const int beyond = static_cast<int>(excess > slack);
            const int open = static_cast<int>(excess >= -slack) - beyond;
            return static_cast<ExactOutcome>(beyond + 2 * open);
        }
        if (excess != 0) {
            return static_cast<ExactOutcome>(static_cast<int>(excess > 0));
        }
        // A tie of whole units.
        return decide_tie(a, b, below);
    }

    // A cutoff below 2^-960: the decision on the points scaled by 2^1000,
    // which is the same, the scaling being exact. Where a pair lies near
    // the cutoff, each component either has a == b (left out: it may be
    // too large to scale) or |a - b| below 2^-957, and then a and b, at
    // most 2^53 + 1 times their difference, lie below 2^-903 and scale to
    // below 2^97 (see scaled_up()).
    [[gnu::noinline]] ExactOutcome decide_scaled(const double* a, const double* b) const {
        std::array<double, 3> sa{};
        std::array<double, 3> sb{};
        for (int k = 0; k < 3; ++k) {
            if (a[k] != b[k]) {
                sa[k] = scaled_up(a[k]);
                sb[k] = scaled_up(b[k]);
            }
        }
        return decide_in_units(sa.data(), sb.data(), sa[0] - sb[0], sa[1] - sb[1], sa[2] - sb[2]);
    }

    // The parts below the units, kept as values: only a tie of the whole
    // units needs their sizes.
    struct Below {
        std::array<double, 3> small; // differences below u / 16, not zero
        std::array<int, 3> small_axis;
        std::array<double, 3> error_r; // r and e where e lies far below a unit
        std::array<double, 3> error_e;
        int smalls = 0;
        int errors = 0;
        // How many differences are taken to within two units, each leaving
        // less than 2^64 units squared out of the sum (see truncated_square()).
        int truncated = 0;
    };

    // d^2 = c^2 in whole units: the parts below them decide, where they
    // all have one sign (the squares of small differences are positive,
    // an error's f (2r + f) has the sign of fr).
    static ExactOutcome decide_tie(const double* a, const double* b, const Below& below) {
        bool negative = false;
        bool positive = below.smalls > 0;
        for (int k = 0; k < below.errors; ++k) {
            (std::signbit(below.error_r[k]) != std::signbit(below.error_e[k]) ? negative
                                                                              : positive) = true;
        }
        if (negative == positive) {
            // Nothing below the units (d = c exactly), or signs that differ.
            return negative ? decide_tie_by_size(a, b, below) : ExactOutcome::within;
        }
        return negative ? ExactOutcome::within : ExactOutcome::beyond;
    }

    // Parts of both signs: one that outweighs the others by its range
    // (SmallParts) decides, and otherwise their exact sum (ExactSum), which
    // holds what lies below the units and nothing else: at most nine terms,
    // none of them the large squares that cancelled.
    [[gnu::noinline]] static ExactOutcome decide_tie_by_size(const double* a, const double* b,
                                                             const Below& below) {
        // The ranges of SmallParts, in one pass: the part with the highest
        // lower bound, and the highest upper bound of the others.
        constexpr int nothing = std::numeric_limits<int>::min() / 2;
        int top_low = nothing;
        int top_high = nothing;
        bool top_negative = false;
        int others_high = nothing;
        const auto consider = [&](int low, int high, bool negative) {
            if (low > top_low) {
                others_high = std::max(others_high, top_high);
                top_low = low;
                top_high = high;
                top_negative = negative;
            } else {
                others_high = std::max(others_high, high);
            }
        };
        if (below.smalls > 0) {
            int t = ilogb_of(dyadic(below.small[0]));
            for (int k = 1; k < below.smalls; ++k) {
                t = std::max(t, ilogb_of(dyadic(below.small[k])));
            }
            consider(2 * t - 1, 2 * t + 4, false);
        }
        for (int k = 0; k < below.errors; ++k) {
            const double r = below.error_r[k];
            const double e = below.error_e[k];
            const int low = ilogb_of(dyadic(e)) + ilogb_of(dyadic(r)) - 1;
            consider(low, low + 4, std::signbit(r) != std::signbit(e));
        }
        // At most three others, below 2^(others_high + 2).
        if (others_high + 2 <= top_low) {
            return top_negative ? ExactOutcome::within : ExactOutcome::beyond;
        }
        return sum_below_units(a, b, below);
    }

    [[gnu::noinline]] static ExactOutcome sum_below_units(const double* a, const double* b,
                                                          const Below& below) {
        ExactSum sum;
        for (int k = 0; k < below.errors; ++k) {
            sum.add_error_terms(dyadic(below.error_r[k]), dyadic(below.error_e[k]));
        }
        for (int k = 0; k < below.smalls; ++k) {
            const int axis = below.small_axis[k];
            const double r = below.small[k];
            sum.add_square(dyadic(r), dyadic(rounding_error(a[axis], b[axis], r)));
        }
        // The sum of the parts, less nothing: at most zero only where it is
        // negative, since parts of both signs are not all zero.
        return sum.at_most_zero() ? ExactOutcome::within : ExactOutcome::beyond;
    }

    // x * 2^1000 for |x| below 2^-903, from its bits: the exponent raised
    // where x is normal; for zero or a subnormal x, its whole number of
    // 2^-1074 times 2^-74. Both are made and one chosen, without a branch
    // or a product with a subnormal operand.
    static double scaled_up(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        constexpr std::uint64_t fraction = (std::uint64_t{1} << 52) - 1;
        constexpr std::uint64_t exponent = (std::uint64_t{1} << 63) - 1 - fraction;
        const double normal = std::bit_cast<double>(bits + (std::uint64_t{1000} << 52));
        const double small = subnormal_times(x, 0x1p-74);
        return (bits & exponent) != 0 ? normal : small;
    }

    static Uint128 square(std::uint64_t v) { return static_cast<Uint128>(v) * v; }

    [[gnu::always_inline]] bool add_axis(const double* a, const double* b, int axis, double r,
                                         Int128& excess, Below& below) const {
        if (std::fabs(r) < small_below_) {
            if (r != 0.0) {
                below.small[below.smalls] = r;
                below.small_axis[below.smalls++] = axis;
            }
            return true;
        }
        // Below 2^62 units, which every pair near the cutoff is, conversions
        // to whole numbers are defined.
        if (!(std::fabs(r) < largest_)) {
            return false; // GCOVR_EXCL_LINE: the rounded length is near the cutoff
        }
        const double e = rounding_error(a[axis], b[axis], r);
        if (std::min(std::fabs(a[axis]), std::fabs(b[axis])) >= whole_from_) {
            // The last places of a and b are a unit or more, so a - b, r and
            // e are whole numbers of units: no test needed.
            const std::int64_t d =
                static_cast<std::int64_t>(r * to_units_) + static_cast<std::int64_t>(e * to_units_);
            excess += static_cast<Int128>(d) * d;
            return true;
        }
        excess += add_apart(r, e, below);
        return true;
    }

    // The same where a or b lies below 2^(E - 8): d^2 in units squared,
    // r and e tested for whole units. Returned, not added: with excess
    // passed in, it was kept in memory across the three axes. Out of line,
    // as the compiler chose anyway: inlined at its six call sites, it made
    // ties of whole units slower (built ties 62 -> 78 ns in the benchmark).
    [[gnu::noinline]] Int128 add_apart(double r, double e, Below& below) const {
        const double x = r * to_units_;
        auto d = static_cast<std::int64_t>(x);
        if (static_cast<double>(d) != x) {
            return truncated_square(d, e, below);
        }
        if (std::fabs(e) < error_below_) {
            // Not brought to units, which for a subnormal e would cost a
            // hundred cycles or more (a product with a subnormal operand).
            if (e != 0.0) {
                below.error_r[below.errors] = r;
                below.error_e[below.errors++] = e;
            }
        } else {
            // |e| is at most half a unit in the last place of r: |y| < 2^9.
            const double y = e * to_units_;
            const auto error = static_cast<std::int64_t>(y);
            if (static_cast<double>(error) != y) {
                return truncated_square(d, e, below);
            }
            d += error;
        }
        return static_cast<Int128>(d) * d;
    }

    // The square of a difference with bits below the unit (a point far
    // nearer the origin than the other, or two near a coordinate plane),
    // truncated: r's part, already truncated to whole units (`d`), plus
    // e's, squared, and a count of what it may leave out. Where r is whole,
    // only e's fraction f is lost (|f| < 1), from a difference below 2^62 +
    // 2^9 units: its square is off by |f (2D + f)| < 2^63 + 2^11 for D the
    // truncated sum. Where r is not whole, |r| < 2^53 units (its last bit
    // lies below a unit) and |e| below half a unit: off by less than two
    // units, its square by less than 2^56. Either way, less than 2^64 units
    // squared. Pairs are rarely that near the cutoff (the rounded test
    // leaves them within 2^78), so the word decides nearly all of them; the
    // rest go on to FixedPointDecision.
    Int128 truncated_square(std::int64_t d, double e, Below& below) const {
        if (!(std::fabs(e) < error_below_)) {
            d += static_cast<std::int64_t>(e * to_units_);
        }
        below.truncated += 1;
        return static_cast<Int128>(d) * d;
    }

    Mode mode_;
    int unit_exponent_;
    double to_units_;    // 2^-unit_exponent
    double small_below_; // u / 16
    double error_below_; // u 2^-66
    double whole_from_;  // u 2^52
    double largest_;     // u 2^62
    Int128 minus_c2_;
};

} // namespace

} // namespace zelnar
