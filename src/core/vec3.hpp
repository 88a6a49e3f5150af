// Shared value types of the geometry core and the few vector helpers that
// several kernels use.
//
// All arithmetic in the core is IEEE 754 double precision with every
// operation rounded on its own: the build forbids contraction into fused
// multiply-adds, and the helpers below fix the order of evaluation that the
// bit-exact results depend on.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelnar {

// A point or a vector: x, y, z.
using Vec3 = std::array<double, 3>;

// An ordered list of points; a point's index is its position.
using PointList = std::vector<Vec3>;

// One pair found by the neighbour search: i < j, distance = |p_i - p_j|.
struct NeighborPair {
    std::int32_t i;
    std::int32_t j;
    double distance;
};

// Result of the least-squares plane fit.
struct PlaneFit {
    double rms;
    Vec3 normal;
};

// a - b, component by component.
inline Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// a x b.
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// (x*x + y*y) + z*z, summed in exactly this grouping.
inline double squared_norm(const Vec3& v) {
    return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
}

// sqrt((x*x + y*y) + z*z): the length used throughout the core.
inline double norm(const Vec3& v) {
    return std::sqrt(squared_norm(v));
}

// The plain formulas run in range for vectors whose length (or largest
// component) lies in [2^-500, 2^500]: the largest square or product lies
// in [2^-1002, 2^1001], normal and finite, and sums of three stay finite.
// Squares of much smaller components may fall below the normal range, but
// they lie more than 2^53 times below the largest square, so they round away
// whether they are kept, flushed or scaled: the same formulas on inputs
// scaled by a power of two give the same bits, scaled.
constexpr double tame_low = 0x1p-500;
constexpr double tame_high = 0x1p500;

inline bool tame(double largest) {
    return largest >= tame_low && largest <= tame_high;
}

// The largest magnitude among the components, by plain comparisons (fmax
// is a library call): a NaN component may or may not be passed over, but
// either way every formula on the vector gives NaN.
inline double largest_magnitude(const Vec3& v) {
    const double x = std::fabs(v[0]);
    const double y = std::fabs(v[1]);
    const double z = std::fabs(v[2]);
    const double xy = y > x ? y : x;
    return z > xy ? z : xy;
}

// v * 2^-e, exact unless a component leaves the range of doubles.
inline Vec3 scaled_down(const Vec3& v, int e) {
    return {std::ldexp(v[0], -e), std::ldexp(v[1], -e), std::ldexp(v[2], -e)};
}

// 2^k, k in [-1074, 1023]: every such power is a double.
inline double power_of_two(int k) {
    return k >= -1022 ? std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52)
                      : std::bit_cast<double>(std::uint64_t{1} << (k + 1074));
}

// ilogb of a finite x > 0, from its bits (the library call costs more than
// the norm it serves).
inline int binary_exponent(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto field = static_cast<int>(bits >> 52);
    return field != 0 ? field - 1023
                      : std::bit_width(bits & ((std::uint64_t{1} << 52) - 1)) - 1 - 1074;
}

// Whether a component lies below the normal range and is not zero. Its
// square would take the slow path of common cores' multipliers (a hundred
// cycles or more); rescaled_norm scales such a vector by bits instead.
inline bool has_subnormal(const Vec3& v) {
    bool found = false;
    for (double c : v) {
        const auto bits = std::bit_cast<std::uint64_t>(c);
        found |= (bits & 0x7ff0000000000000) == 0 && (bits << 1) != 0;
    }
    return found;
}

// A subnormal c times `factor` (a normal power of two, or zero), without multiplying
// c itself: c is its whole number of 2^-1074, and that number is a normal
// double.
inline double subnormal_times(double c, double factor) {
    const auto whole = std::bit_cast<std::uint64_t>(c) & ((std::uint64_t{1} << 52) - 1);
    return std::copysign(static_cast<double>(whole) * factor, c);
}

// c * 2^-e for a component of a vector whose largest component has the
// exponent e: exact, a product with a power of two rounded once as ldexp
// rounds, or, for a subnormal c beside a largest component of 2^-52 or
// more, zero: its square lies more than 2^53 times below the largest one
// and rounds away whether it is kept or not (see tame above). A subnormal c
// is never multiplied: it is its whole number of 2^-1074, times
// 2^(-1074 - e), which is then a normal double.
inline double scaled_component(double c, int e) {
    if (!(std::fabs(c) < 0x1p-1022)) {
        return c * power_of_two(-e); // e >= -1022 beside a normal component
    }
    if (e > -52) {
        return 0.0;
    }
    return subnormal_times(c, power_of_two(-1074 - e));
}

// length * 2^e, rounded once as that product is, for a length in [0, 4)
// (e may be any exponent of a double). Where e < -1022 the result lies
// below 2^-1020 and is made from bits (to the nearest whole number of
// 2^-1074, ties to even) without the subnormal operand, which common cores
// take a hundred cycles or more to multiply: length * 2^(e + 1074) is exact
// and below 2^53, and the bits of a whole number k below 2^53 read as a
// double are k * 2^-1074.
inline double times_power_of_two(double length, int e) {
    if (e >= -1022) {
        return length * power_of_two(e);
    }
    double whole = length * power_of_two(e + 1074);
    if (whole < 0x1p52) {
        whole = (whole + 0x1p52) - 0x1p52;
    }
    return std::bit_cast<double>(static_cast<std::uint64_t>(whole));
}

// rescaled_norm for a vector whose plain length is out of range, or which
// has a subnormal component: kept apart, so that the plain path stays as
// light as norm itself.
[[gnu::noinline, gnu::cold]] inline double norm_out_of_range(const Vec3& v) {
    const double largest = largest_magnitude(v);
    if (!(largest > 0.0) || std::isinf(largest)) {
        return norm(v); // zero, NaN or infinite: no scale changes it
    }
    const int e = binary_exponent(largest);
    const Vec3 scaled = {scaled_component(v[0], e), scaled_component(v[1], e),
                         scaled_component(v[2], e)};
    const double length = norm(scaled);
    return std::isnan(length) ? length : times_power_of_two(length, e);
}

// |v| at every magnitude: norm(v) where that runs in range, else norm of v
// scaled by the power of two that brings its largest component into
// [1, 2), scaled back. Finite where the true length is at most the largest
// double; NaN and infinite components give what norm gives.
inline double rescaled_norm(const Vec3& v) {
    if (!has_subnormal(v)) {
        const double plain = norm(v);
        if (tame(plain)) {
            return plain;
        }
    }
    return norm_out_of_range(v);
}

// The spatial queries index points with signed 32-bit integers. A longer list
// is refused before any work instead of letting the count wrap; the binding
// layer reports std::length_error as ValueError.
inline std::int32_t checked_point_count(const PointList& points, const char* function) {
    constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
    // GCOVR_EXCL_START: 2^31 points need 48 GiB of coordinates, more than
    // any machine the tests run on.
    if (points.size() > limit) {
        throw std::length_error(std::string(function) + ": " + std::to_string(points.size()) +
                                " points exceed the limit of " + std::to_string(limit) +
                                " (point indices are signed 32-bit integers)");
    }
    // GCOVR_EXCL_STOP
    return static_cast<std::int32_t>(points.size());
}

} // namespace zelnar
