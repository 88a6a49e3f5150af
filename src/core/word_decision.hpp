// The first exact distance decision (WordDecision): each difference in one
// 64-bit word, in units 2^-60 of the cutoff; see exact_distance.hpp.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/exact_sum.hpp"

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
// - a whole r and an e with bits below the unit (a point far nearer the
//   origin than the other): r^2 goes into the sum, and so do the floors of
//   2re and e^2 in units squared, exactly, each leaving a rest in [0, 1);
// - an r with bits below the unit, |r| in [u / 16, 2^(E - 8)): the floors
//   of r^2, 2re and e^2;
// - small: |r| < u / 16, the square a part below the units.
// Pairs for a cutoff below 2^-960 go on to FixedPointDecision, and so do
// those the rests leave open (below). The parts below the
// units, at most three and each below u^2 / 8, never reach half a unit
// squared. So without rests a sum other than zero decides the pair by its
// sign, and with rests one above zero or below -rests does; the few pairs
// in between go on. A sum of zero without rests (a tie of whole units:
// points on a lattice of the cutoff's size, a 3-4-5 triangle) leaves the
// pair to the parts below the units: where all have one sign, that sign;
// else the largest where it outweighs the others by its range
// (SmallParts); else their exact sum (ExactSum) over at most nine terms,
// without the large squares that cancelled.
//
// The search decides in two passes, the first without floors (see
// decide()). Pairs of points with components near the cutoff's size, or
// far larger or far smaller, need none: 7 to 11 ns a decision beyond the
// rounded test (benchmarks/bench_exact_decisions.py), where
// FixedPointDecision, which shifts 53-bit integers into 192-bit sums, took
// 13 to 27. Pairs that need floors take both passes: 36 to 44 ns, where
// FixedPointDecision alone took 36.
class WordDecision {
  public:
    // cutoff = m * 2^exponent, finite and above zero; no pair is decided
    // here for a cutoff below 2^-960 (whose units would leave the normal
    // range).
    WordDecision(double cutoff, int exponent)
        : used_(std::isfinite(cutoff) && cutoff >= 0x1p-960), unit_exponent_(exponent - 60),
          to_units_(used_ ? std::ldexp(1.0, -unit_exponent_) : 0.0),
          small_below_(used_ ? std::ldexp(1.0, unit_exponent_ - 4) : 0.0),
          error_below_(used_ ? std::ldexp(1.0, unit_exponent_ - 66) : 0.0),
          whole_from_(used_ ? std::ldexp(1.0, unit_exponent_ + 52) : 0.0),
          largest_(used_ ? std::ldexp(1.0, unit_exponent_ + 62) : 0.0),
          minus_c2_(
              used_ ? -static_cast<Int128>(square(static_cast<std::uint64_t>(cutoff * to_units_)))
                    : 0) {}

    // Without floors, pairs that need them are left undecided: the search
    // tries that first, as a separate copy, so that what floors add (a
    // count, a branch, larger code) does not slow the pairs that need none.
    template <bool with_floors = true>
    ExactOutcome decide(const double* a, const double* b, double dx, double dy, double dz) const {
        // d^2 - c^2 in whole units squared: below 2^126 in magnitude.
        Int128 excess = minus_c2_;
        Below below;
        if (!used_ || !add_axis<with_floors>(a, b, 0, dx, excess, below) ||
            !add_axis<with_floors>(a, b, 1, dy, excess, below) ||
            !add_axis<with_floors>(a, b, 2, dz, excess, below)) {
            return ExactOutcome::undecided;
        }
        // d^2 - c^2 = excess + (the rests, in [0, rests)) + (the parts below
        // the units, in (-1/2, 1/2)). Which way is as random as the points:
        // no branch on it.
        if (below.rests != 0) {
            // excess alone decides unless it lies in [-rests, 0]: 0 within,
            // 1 beyond, 2 undecided.
            const int beyond = static_cast<int>(excess > 0);
            const int open = static_cast<int>(excess >= -below.rests) - beyond;
            return static_cast<ExactOutcome>(beyond + 2 * open);
        }
        if (excess != 0) {
            return static_cast<ExactOutcome>(static_cast<int>(excess > 0));
        }
        // A tie of whole units.
        return decide_tie(a, b, below);
    }

    // Whether any pair is decided here (a cutoff of 2^-960 or more).
    bool used() const { return used_; }

  private:
    // The parts below the units, kept as values: only a tie of the whole
    // units needs their sizes.
    struct Below {
        std::array<double, 3> small; // differences below u / 16, not zero
        std::array<int, 3> small_axis;
        std::array<double, 3> error_r; // r and e where e lies far below a unit
        std::array<double, 3> error_e;
        int smalls = 0;
        int errors = 0;
        // How many rests in [0, 1) the floors taken into the sum leave (see
        // apart()).
        int rests = 0;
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

    static Uint128 square(std::uint64_t v) { return static_cast<Uint128>(v) * v; }

    template <bool with_floors>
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
        return add_apart<with_floors>(r, e, excess, below);
    }

    // The same where a or b lies below 2^(E - 8): r and e are tested for
    // whole units. False where floors are needed but not taken.
    template <bool with_floors>
    bool add_apart(double r, double e, Int128& excess, Below& below) const {
        const double x = r * to_units_;
        auto d = static_cast<std::int64_t>(x);
        if (static_cast<double>(d) != x) {
            if constexpr (with_floors) {
                excess += fraction_floors(r, e, below);
            }
            return with_floors;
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
            if (static_cast<double>(error) == y) {
                d += error;
            } else if constexpr (with_floors) {
                // Bits below the unit: e (2r + e) = 2re + e^2 in units
                // squared, as for a fraction of r.
                excess += error_floors(dyadic(r), dyadic(e), below);
            } else {
                return false;
            }
        }
        excess += static_cast<Int128>(d) * d;
        return true;
    }

    // r with bits below the unit, and so below 2^(E - 8): r^2, 2re and e^2
    // in units squared, each a whole number shifted right: its floor,
    // exact, and a rest in [0, 1).
    [[gnu::noinline]] Int128 fraction_floors(double r, double e, Below& below) const {
        const Dyadic rd = dyadic(r);
        // u / 16 <= |r| < 2^(E - 8): a shift from 2 to 112.
        const auto square_floor = static_cast<Int128>((static_cast<Uint128>(rd.m) * rd.m) >>
                                                      (2 * (unit_exponent_ - rd.e)));
        below.rests += 1;
        return e != 0.0 ? square_floor + error_floors(rd, dyadic(e), below) : square_floor;
    }

    // The floors of 2re and e^2 in units squared, |e| below a unit in the
    // last place of r.
    [[gnu::noinline]] Int128 error_floors(const Dyadic& r, const Dyadic& e, Below& below) const {
        const Int128 cross = static_cast<Int128>(static_cast<Uint128>(r.m) * e.m) << 1;
        below.rests += 2;
        return floor_below(r.negative != e.negative ? -cross : cross,
                           2 * unit_exponent_ - r.e - e.e) +
               floor_below(static_cast<Int128>(static_cast<Uint128>(e.m) * e.m),
                           2 * (unit_exponent_ - e.e));
    }

    // floor(v 2^-shift), shift above zero, |v| below 2^127.
    static Int128 floor_below(Int128 v, int shift) {
        if (shift >= 127) {
            return v < 0 ? -1 : 0;
        }
        return v >> shift;
    }

    bool used_;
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
