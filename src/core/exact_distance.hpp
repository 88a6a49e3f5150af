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
// times a power of two, so each difference is its rounded value plus its
// exact rounding error, and the squares of the differences less the
// cutoff's square are a sum of ten products of 53-bit integers times powers
// of two, whose sign is found in words that span only the bits the terms
// occupy. Such a decision costs a few dozen nanoseconds, a few plain ones.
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

// 128-bit products: a 53-bit by 53-bit product has at most 106 bits. Every
// 64-bit target that GCC and clang build for has them (__extension__ keeps
// -Wpedantic quiet about the type).
__extension__ typedef unsigned __int128 Uint128;

// One term of a sum of products: m * 2^e, m below 2^107, added or taken
// away.
struct Term {
    Uint128 m;
    int e;
    bool subtract;
};

// Whether a sum of terms is at most zero, exactly. The terms are added in
// two's complement into 64-bit words that span only the bits the terms
// occupy, with the empty stretches between them closed up first: taken from
// the highest term down, the terms below a gap sum to less (in magnitude)
// than the lowest bit of those above it, so shifting them all up towards
// that bit, as long as they stay below it, changes neither the sign of the
// whole sum nor whether it is zero. A sum that is not zero above the gap
// keeps that part's sign; one that is zero there has the sign of the part
// below, shifted or not. Closed up, ten terms of at most 107 bits span at
// most 10 * (107 + 4) bits, so the words are few, however far apart the
// magnitudes lie.
class ExactSum {
  public:
    static constexpr std::size_t most_words = 22;

    template <std::size_t N> static bool at_most_zero(std::array<Term, N> terms) {
        // The non-zero terms, by top bit (the bit above the highest set
        // one), highest first.
        std::size_t count = 0;
        for (const Term& t : terms) {
            if (t.m != 0) {
                terms[count++] = t;
            }
        }
        if (count == 0) {
            return true;
        }
        const auto top = [](const Term& t) { return t.e + bit_width(t.m); };
        for (std::size_t k = 1; k < count; ++k) {
            const Term t = terms[k];
            std::size_t at = k;
            for (; at > 0 && top(terms[at - 1]) < top(t); --at) {
                terms[at] = terms[at - 1];
            }
            terms[at] = t;
        }
        // Below a gap, the count of terms left is at most 2^4 times their
        // largest, whose top is the first one's.
        constexpr int slack = 4;
        int lowest = terms[0].e;
        for (std::size_t k = 1; k < count; ++k) {
            const int gap = lowest - (top(terms[k]) + slack);
            if (gap > 0) {
                for (std::size_t r = k; r < count; ++r) {
                    terms[r].e += gap;
                }
            }
            lowest = std::min(lowest, terms[k].e);
        }
        ExactSum sum(static_cast<std::size_t>(top(terms[0]) - lowest) / 64 + 2);
        for (std::size_t k = 0; k < count; ++k) {
            sum.add(terms[k], lowest);
        }
        return sum.at_most_zero();
    }

  private:
    static int bit_width(Uint128 m) {
        const auto hi = static_cast<std::uint64_t>(m >> 64);
        return hi != 0 ? 64 + std::bit_width(hi)
                       : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(m)));
    }

    explicit ExactSum(std::size_t words) : words_(words) {
        std::fill_n(word_.begin(), words_, std::uint64_t{0});
    }

    void add(const Term& t, int low) {
        const auto offset = static_cast<std::size_t>(t.e - low);
        const std::size_t first = offset / 64;
        const unsigned bit = offset % 64;
        const auto lo = static_cast<std::uint64_t>(t.m);
        const auto hi = static_cast<std::uint64_t>(t.m >> 64);
        const std::uint64_t part[3] = {lo << bit, bit == 0 ? hi : (hi << bit) | (lo >> (64 - bit)),
                                       bit == 0 ? 0 : hi >> (64 - bit)};
        if (t.subtract) {
            std::uint64_t borrow = 0;
            for (std::size_t k = first; k < words_; ++k) {
                const std::uint64_t p = k - first < 3 ? part[k - first] : 0;
                if (k - first >= 3 && borrow == 0) {
                    break;
                }
                const std::uint64_t w = word_[k];
                const std::uint64_t d = w - p - borrow;
                borrow = (w < p || (w == p && borrow != 0)) ? 1 : 0;
                word_[k] = d;
            }
        } else {
            std::uint64_t carry = 0;
            for (std::size_t k = first; k < words_; ++k) {
                const std::uint64_t p = k - first < 3 ? part[k - first] : 0;
                if (k - first >= 3 && carry == 0) {
                    break;
                }
                const Uint128 s = static_cast<Uint128>(word_[k]) + p + carry;
                word_[k] = static_cast<std::uint64_t>(s);
                carry = static_cast<std::uint64_t>(s >> 64);
            }
        }
    }

    bool at_most_zero() const {
        if (static_cast<std::int64_t>(word_[words_ - 1]) < 0) {
            return true;
        }
        for (std::size_t k = 0; k < words_; ++k) {
            if (word_[k] != 0) {
                return false;
            }
        }
        return true;
    }

    std::size_t words_;
    std::array<std::uint64_t, most_words> word_;
};

// Whether |a - b| summed in squares over the axes, exactly, is at most
// cutoff^2; a, b and cutoff finite, every rounded difference finite. Each
// exact difference is its rounded value r plus the rounding error e (both
// exact doubles, by the two-sum of Knuth), so its square is r^2 + 2re + e^2:
// products of two 53-bit whole numbers, placed by their exponents.
[[gnu::noinline]] bool within_in_integers(const double* a, const double* b, double cutoff) {
    count_work(&WorkCounts::exact_decisions, 1);
    std::array<Term, 10> terms{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double sum = a[k] - b[k];
        const double back = sum - a[k];
        const double error = (a[k] - (sum - back)) + (-b[k] - back);
        const Dyadic r = dyadic(sum);
        const Dyadic e = dyadic(error);
        const auto product = [](const Dyadic& x, const Dyadic& y) {
            return static_cast<Uint128>(x.m) * y.m;
        };
        terms[3 * k] = {product(r, r), 2 * r.e, false};
        // 2re is negative where the error points the other way.
        terms[3 * k + 1] = {product(r, e), r.e + e.e + 1, r.negative != e.negative};
        terms[3 * k + 2] = {product(e, e), 2 * e.e, false};
    }
    const Dyadic c = dyadic(cutoff);
    terms[9] = {static_cast<Uint128>(c.m) * c.m, 2 * c.e, true};
    return ExactSum::at_most_zero(terms);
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
