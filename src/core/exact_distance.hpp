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
// plain distance test of 1.1 to 1.2 ns):
// - WordDecision (word_decision.hpp): each difference in one 64-bit word,
//   in units 2^-60 of the cutoff, converted from doubles by the FPU; what
//   lies below a unit is judged by its sign and size, or truncated where
//   the sum has room for it. It takes every pair but those within about
//   2^-56 of the cutoff's square that have bits below the unit: 11 to 15
//   ns where the points have components near the cutoff's size, or far
//   larger or smaller; 18 where a point lies far nearer the origin than
//   the other; 21 to 26 where the cutoff lies below 2^-960 (the points
//   scaled first); 29 where a tie is broken by parts of both signs;
// - FixedPointDecision (fixed_point_decision.hpp): the pairs the word
//   leaves open, summed in units 2^-112 of the cutoff in 192 bits: 45 ns
//   in all;
// - ExactSum (exact_sum.hpp), for pairs that have to be built for it (ties
//   whose parts below the units cancel): the products of 53-bit integers
//   the squares expand into, summed from the largest down in a 128-bit
//   accumulator, whatever the magnitudes: 62 ns in all.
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
#include <cmath>

#include "core/exact_sum.hpp"
#include "core/fixed_point_decision.hpp"
#include "core/vec3.hpp"
#include "core/word_decision.hpp"
#include "core/work_counts.hpp"

namespace zelnar {

namespace {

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
        const ExactOutcome outcome = word.decide(a, b, dx, dy, dz);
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
