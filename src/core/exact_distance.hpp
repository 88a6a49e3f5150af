// Whether two points lie within a cutoff of each other, decided on their
// exact distance: sqrt(dx^2 + dy^2 + dz^2) with every difference, square and
// sum taken without rounding, compared with the cutoff. The neighbour search
// decides so where cutoff * cutoff leaves the normal range of doubles (there
// the rounded squared distance would say little).
//
// Most pairs are decided at once on the rounded differences, scaled by the
// power of two that brings the cutoff into [1, 2): their squared length is
// known to far better than 2^-44 of the cutoff's square. Pairs closer to the
// boundary than that are decided in exact integer arithmetic: every double
// is an integer times a power of two, so each difference is its rounded
// value plus its exact rounding error. In three steps, each taking the
// pairs the one before leaves (figures from
// benchmarks/bench_exact_decisions.py, rounded test included, beside a
// plain distance test of 1.2 to 1.5 ns):
// - WordDecision: each difference in one 64-bit word, in units 2^-60 of the
//   cutoff, converted from doubles by the FPU; what lies below a unit is
//   judged by its sign and size, or taken exactly by floor and rest. It
//   takes every pair for a cutoff of 2^-960 or more but those within a few
//   units squared of the cutoff's square: 11 to 15 ns where the points
//   have components near the cutoff's size, or far larger or smaller; 29
//   where a tie is broken by parts of both signs; 43 to 47 where a point
//   lies far nearer the origin than the other;
// - FixedPointDecision: cutoffs below 2^-960, and the pairs the word leaves
//   open, summed in units 2^-112 of the cutoff in 192 bits: 36 ns;
// - ExactSum, for pairs that have to be built for it (ties whose parts
//   below the units cancel): the products of 53-bit integers the squares
//   expand into, summed from the largest down in a 128-bit accumulator,
//   whatever the magnitudes: 66 ns in all.
//
// Why integers: a first look in pairs of doubles (Dekker's exact squares,
// without fused multiply-add, summed by two-sums with an error bound)
// decides every random pair near the cutoff, but its chain of dependent
// additions took 20 ns or more. Why a word first: an earlier narrow fixed
// point (one 128-bit word, units 2^-83 of the cutoff), built like
// FixedPointDecision from the doubles' bits by shifts, was no faster than
// it; converted by the FPU, with no test where both points lie far above a
// unit and the parts below it kept as values until a tie needs their sizes,
// the word takes half the time.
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
#include <limits>

#include "core/vec3.hpp"
#include "core/work_counts.hpp"

namespace zelnar {

namespace {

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

// The exponent of the highest set bit of a nonzero finite double.
int ilogb_of(const Dyadic& x) {
    return x.e + static_cast<int>(std::bit_width(x.m)) - 1;
}

// How an exact decision came out: undecided where the method cannot tell.
// within, beyond and undecided are 0, 1 and 2, so that comparisons give one
// without a branch.
enum class ExactOutcome { within = 0, beyond = 1, undecided = 2 };

// 128-bit products: a 53-bit by 53-bit product has at most 106 bits. Every
// 64-bit target that GCC and clang build for has them (__extension__ keeps
// -Wpedantic quiet about the type).
__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

// The sign of a sum of terms m * 2^e (m below 2^107, each added or taken
// away), exactly. The terms are kept ordered by top bit (the bit above the
// highest set one), highest first, and taken in that order into one signed
// 128-bit accumulator, held at the scale of the lowest bit taken so far.
// Before each term, the terms left sum to less than 2^(its top + 4) in
// magnitude (at most ten terms, none above it): where the accumulator
// already exceeds that, its sign is the sum's, and the rest is never looked
// at. Otherwise the accumulator is below 2^(top + 4), so at the next term's
// scale, which lies at most 107 bits below that top (every earlier term
// ends no lower, its top being higher), it needs at most 111 bits: nothing
// is ever cleared, shifted or added beyond two words, however far apart the
// magnitudes lie.
class ExactSum {
  public:
    void add(Uint128 m, int e, bool subtract) {
        if (m == 0) {
            return;
        }
        const int top = e + bit_width(m);
        std::size_t at = count_++;
        for (; at > 0 && terms_[at - 1].top < top; --at) {
            terms_[at] = terms_[at - 1];
        }
        terms_[at] = {m, e, top, subtract};
    }

    bool at_most_zero() const {
        Int128 sum = 0;
        int scale = count_ > 0 ? terms_[0].e : 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const Entry& t = terms_[k];
            const int decisive = t.top + 4 - scale;
            if (sum != 0 && (decisive <= 0 || magnitude(sum) >> decisive != 0)) {
                return sum < 0;
            }
            if (t.e < scale) {
                // A sum of zero may sit any distance above the term; any
                // other is small enough here to shift (see above).
                if (sum != 0) {
                    sum = static_cast<Int128>(static_cast<Uint128>(sum) << (scale - t.e));
                }
                scale = t.e;
            }
            const auto v = static_cast<Int128>(t.m << (t.e - scale));
            sum = t.subtract ? sum - v : sum + v;
        }
        return sum <= 0;
    }

  private:
    static constexpr std::size_t most_terms = 10;

    struct Entry {
        Uint128 m;
        int e;
        int top;
        bool subtract;
    };

    static int bit_width(Uint128 m) {
        const auto hi = static_cast<std::uint64_t>(m >> 64);
        return hi != 0 ? 64 + std::bit_width(hi)
                       : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(m)));
    }

    static Uint128 magnitude(Int128 v) {
        return v < 0 ? Uint128{0} - static_cast<Uint128>(v) : static_cast<Uint128>(v);
    }

    // Left unset beyond count_: a decision is made millions of times, and
    // clearing them would cost more than the rest of it.
    std::array<Entry, most_terms> terms_;
    std::size_t count_ = 0;
};

// Whether |a - b| summed in squares over the axes, exactly, is at most
// cutoff^2; a, b and cutoff finite, every rounded difference finite. Each
// exact difference is its rounded value r plus the rounding error e (both
// exact doubles, by the two-sum of Knuth), so its square is r^2 + 2re + e^2:
// products of two 53-bit whole numbers, placed by their exponents.
[[gnu::noinline]] bool within_in_integers(const double* a, const double* b, double cutoff) {
    ExactSum sum;
    for (std::size_t k = 0; k < 3; ++k) {
        const double difference = a[k] - b[k];
        const double back = difference - a[k];
        const double error = (a[k] - (difference - back)) + (-b[k] - back);
        const Dyadic r = dyadic(difference);
        const Dyadic e = dyadic(error);
        sum.add(static_cast<Uint128>(r.m) * r.m, 2 * r.e, false);
        // 2re is negative where the error points the other way.
        sum.add(static_cast<Uint128>(r.m) * e.m, r.e + e.e + 1, r.negative != e.negative);
        sum.add(static_cast<Uint128>(e.m) * e.m, 2 * e.e, false);
    }
    const Dyadic c = dyadic(cutoff);
    sum.add(static_cast<Uint128>(c.m) * c.m, 2 * c.e, true);
    return sum.at_most_zero();
}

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

// The fast exact decision, for pairs whose rounded squared length lies
// within 2^-44 of the cutoff's square, c = m * 2^E (m in [1, 2)). Lengths
// are counted in units u = 2^(E - 112), squares in u^2. Each axis's exact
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
        const double back = r - a;
        const double e = (a - (r - back)) + (-b - back);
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
// far larger or far smaller, need none: 6 to 11 ns a decision beyond the
// rounded test (benchmarks/bench_exact_decisions.py), where
// FixedPointDecision, which shifts 53-bit integers into 192-bit sums, took
// 11 to 24. Pairs that need floors take both passes: 39 to 43 ns, against
// 41 to 43 in FixedPointDecision after the first pass.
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
            // (r + e)^2 - r^2 = 2re + e^2
            const Dyadic r = dyadic(below.error_r[k]);
            const Dyadic e = dyadic(below.error_e[k]);
            sum.add(static_cast<Uint128>(r.m) * e.m, r.e + e.e + 1, r.negative != e.negative);
            sum.add(static_cast<Uint128>(e.m) * e.m, 2 * e.e, false);
        }
        for (int k = 0; k < below.smalls; ++k) {
            const int axis = below.small_axis[k];
            const double rounded = below.small[k];
            const double back = rounded - a[axis];
            const Dyadic r = dyadic(rounded);
            const Dyadic e = dyadic((a[axis] - (rounded - back)) + (-b[axis] - back));
            sum.add(static_cast<Uint128>(r.m) * r.m, 2 * r.e, false);
            sum.add(static_cast<Uint128>(r.m) * e.m, r.e + e.e + 1, r.negative != e.negative);
            sum.add(static_cast<Uint128>(e.m) * e.m, 2 * e.e, false);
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
        const double back = r - a[axis];
        const double e = (a[axis] - (r - back)) + (-b[axis] - back);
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

// Whether the exact distance between the points a and b is at most
// `cutoff` (see the top of this file). Differences are scaled by 2^-e, e the
// cutoff's exponent, in two factors (2^-e need not be a normal double).
struct ExactCutoff {
    double cutoff;
    int exponent;
    double scale_first;
    double scale_second;
    // 2^(-1074 - exponent), or 0 where that lies below the normal range.
    double subnormal_scale;
    // Below this, a difference's scaled value lies below the normal range:
    // 2^(exponent - 1022), or 2^-1022 for a cutoff below 2.
    double flushed_below;
    double surely_inside; // for the squared scaled length
    double surely_outside;
    WordDecision word;
    FixedPointDecision fixed;

    explicit ExactCutoff(double c)
        : cutoff(c), exponent(std::isfinite(c) && c > 0.0 ? std::ilogb(c) : 0),
          scale_first(std::ldexp(1.0, -exponent / 2)),
          scale_second(std::ldexp(1.0, -exponent - -exponent / 2)),
          subnormal_scale(exponent <= -52 ? std::ldexp(1.0, -1074 - exponent) : 0.0),
          flushed_below(std::ldexp(1.0, std::max(exponent, 0) - 1022)),
          surely_inside(std::ldexp(c, -exponent) * std::ldexp(c, -exponent) * (1.0 - 0x1p-44)),
          surely_outside(std::ldexp(c, -exponent) * std::ldexp(c, -exponent) * (1.0 + 0x1p-44)),
          word(c, exponent), fixed(c, exponent) {}

    // d * 2^-exponent, exactly or flushed, without a product that has a
    // subnormal operand or result (which costs a hundred cycles or more on
    // common cores). For a cutoff of 2 or more, every d below 2^(exponent -
    // 1022), normal ones included, has a scaled value below the normal
    // range: it is flushed to zero, its square lying far below any that
    // counts (the rounded product's square rounds to zero as well). For a
    // smaller cutoff only a subnormal d is set aside: a whole number of
    // 2^-1074, and that number times 2^(-1074 - exponent) is its scaled value
    // where that factor is a normal double (a cutoff below 2^-51);
    // elsewhere the scaled value lies far below the cutoff and is flushed.
    double scale(double d) const {
        if (!(std::fabs(d) < flushed_below)) {
            return d * scale_first * scale_second;
        }
        return subnormal_scale != 0.0 ? subnormal_times(d, subnormal_scale) : 0.0;
    }

    bool within(const double* a, const double* b) const {
        double squared = 0.0;
        return within(a, b, squared);
    }

    // The same, setting `squared` to the squared length of the scaled
    // rounded differences, for length().
    bool within(const double* a, const double* b, double& squared) const {
        // Three scalars, not an array: an array written as a vector and read
        // back a lane at a time stalls the loads on common cores.
        const double dx = a[0] - b[0];
        const double dy = a[1] - b[1];
        const double dz = a[2] - b[2];
        // The rounded differences, scaled exactly (or flushed where far
        // below the cutoff, which changes their length by far less than the
        // margin): their squared length is within 2^-50 of the exact one,
        // relative. An infinite one lies beyond any finite cutoff; a NaN one
        // fails both tests below; an infinite cutoff has infinite bounds,
        // which every other pair passes.
        const double sx = scale(dx);
        const double sy = scale(dy);
        const double sz = scale(dz);
        squared = (sx * sx + sy * sy) + sz * sz;
        // Whether the rounded length decides the pair is one branch, taken
        // the same way for nearly every pair of a cloud; which way it
        // decides is close to random, and is returned without a branch.
        // band is 1 only between the bounds (a NaN length fails both
        // tests): as one number compared once, where the two tests joined
        // by a logical or would be compiled into two branches, the first of
        // them as random as the outcome.
        const bool inside = squared <= surely_inside;
        const int band = static_cast<int>(squared < surely_outside) - static_cast<int>(inside);
        if (band != 1) {
            return inside;
        }
        return within_exactly(a, b, dx, dy, dz);
    }

    // Apart from within(), whose rounded test is what nearly every pair
    // takes: inlined there, this made that test a third slower.
    [[gnu::noinline]] bool within_exactly(const double* a, const double* b, double dx, double dy,
                                          double dz) const {
        count_work(&WorkCounts::exact_decisions, 1);
        const ExactOutcome outcome = word.decide<false>(a, b, dx, dy, dz);
        if (outcome != ExactOutcome::undecided) {
            return outcome == ExactOutcome::within;
        }
        return within_in_wider_words(a, b, dx, dy, dz);
    }

    // The pairs WordDecision leaves without floors, apart again: inlined,
    // they slowed it.
    [[gnu::noinline]] bool within_in_wider_words(const double* a, const double* b, double dx,
                                                 double dy, double dz) const {
        const ExactOutcome outcome = word.decide<true>(a, b, dx, dy, dz);
        if (outcome != ExactOutcome::undecided) {
            return outcome == ExactOutcome::within;
        }
        return within_in_fixed_point(a, b, dx, dy, dz);
    }

    [[gnu::noinline]] bool within_in_fixed_point(const double* a, const double* b, double dx,
                                                 double dy, double dz) const {
        const ExactOutcome outcome = fixed.decide(a, b, dx, dy, dz);
        if (outcome != ExactOutcome::undecided) {
            return outcome == ExactOutcome::within;
        }
        return within_in_integers(a, b, cutoff);
    }

    // rescaled_norm(d) for the rounded differences d of a pair, given the
    // `squared` that within() set for it, without scaling d again where
    // that is known to give the same bits: where squared lies in [2^-996,
    // 16), the largest scaled difference lies in [2^-499, 4), where the
    // plain formulas are tame (vec3.hpp), and every scaled difference is
    // exact or so far below it (under 2^-970, see scale()) that its square
    // rounds away, as it does in rescaled_norm's own scaling. The length
    // sqrt(squared) is then rescaled_norm's, times 2^(E - exponent) for E
    // the exponent it scales by, exactly, and the one product that scales
    // it back rounds as rescaled_norm does.
    double length(const double* d, double squared) const {
        if (!(squared >= 0x1p-996 && squared < 16.0)) {
            if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) {
                return 0.0; // coincident points, common in a duplicate hunt
            }
            return rescaled_norm({d[0], d[1], d[2]});
        }
        return times_power_of_two(std::sqrt(squared), exponent);
    }
};

} // namespace

} // namespace zelnar
