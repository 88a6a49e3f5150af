// Shared value types of the geometry core and the few vector helpers that
// several kernels use.
//
// All arithmetic in the core is IEEE 754 double precision with every
// operation rounded on its own: the build forbids contraction into fused
// multiply-adds, and the helpers below fix the order of evaluation that the
// bit-exact results depend on.
#pragma once

#include <array>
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

// The spatial queries index points with signed 32-bit integers. A longer list
// is refused before any work instead of letting the count wrap; the binding
// layer reports std::length_error as ValueError.
inline std::int32_t checked_point_count(const PointList& points, const char* function) {
    constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
    if (points.size() > limit) {
        throw std::length_error(std::string(function) + ": " + std::to_string(points.size()) +
                                " points exceed the limit of " + std::to_string(limit) +
                                " (point indices are signed 32-bit integers)");
    }
    return static_cast<std::int32_t>(points.size());
}

} // namespace zelnar
