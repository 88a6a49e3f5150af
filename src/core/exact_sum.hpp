// Exact arithmetic for the exact distance decisions (exact_distance.hpp):
// a double as a whole number times a power of two (Dyadic), how a decision
// came out (ExactOutcome), and the exact sign of a sum of products of 53-bit
// integers whatever their magnitudes (ExactSum), with the decision it makes
// for a pair on its own (within_in_integers).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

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

// The rounding error of r, the rounded a - b: a - b - r exactly, itself a
// double (the two-sum of Knuth), for finite a, b and r.
double rounding_error(double a, double b, double r) {
    const double back = r - a;
    return (a - (r - back)) + (-b - back);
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

    // (r + e)^2 = r^2 + 2re + e^2, for r a rounded difference and e its
    // rounding error.
    void add_square(const Dyadic& r, const Dyadic& e) {
        add(static_cast<Uint128>(r.m) * r.m, 2 * r.e, false);
        add_error_terms(r, e);
    }

    // (r + e)^2 - r^2 = 2re + e^2; 2re is negative where the error points
    // the other way.
    void add_error_terms(const Dyadic& r, const Dyadic& e) {
        add(static_cast<Uint128>(r.m) * e.m, r.e + e.e + 1, r.negative != e.negative);
        add(static_cast<Uint128>(e.m) * e.m, 2 * e.e, false);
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
        sum.add_square(dyadic(difference), dyadic(rounding_error(a[k], b[k], difference)));
    }
    const Dyadic c = dyadic(cutoff);
    sum.add(static_cast<Uint128>(c.m) * c.m, 2 * c.e, true);
    return sum.at_most_zero();
}

} // namespace

} // namespace zelnar
