#include "core/point_geometry.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace zelnar {

namespace {

constexpr double pi = 3.141592653589793;

bool finite(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The angle between the rays u and v of lengths lu and lv, as the formulas
// give it.
[[gnu::always_inline]] inline double angle_between(const Vec3& u, const Vec3& v, double lu,
                                                   double lv) {
    if (lu == 0.0 || lv == 0.0) {
        return 0.0;
    }
    const double d = (v[0] * u[0] + v[1] * u[1]) + v[2] * u[2];
    const double cos_theta = d / (lv * lu);
    // Upper bound first, written so that a NaN cosine lands on 1.0.
    double m = cos_theta < 1.0 ? cos_theta : 1.0;
    m = m > -1.0 ? m : -1.0;
    return (std::acos(m) * 180.0) / pi;
}

// The in-plane offset as the formulas give it, with u the unit normal.
[[gnu::always_inline]] inline double offset_along(const Vec3& point, const Vec3& center,
                                                  const Vec3& u) {
    const double r = ((point[0] - center[0]) * u[0] + (point[1] - center[1]) * u[1]) +
                     (point[2] - center[2]) * u[2];
    // Project first and subtract the centre afterwards; the other grouping
    // differs in the last bits.
    const Vec3 q = {point[0] - u[0] * r, point[1] - u[1] * r, point[2] - u[2] * r};
    // The in-plane part can be far smaller than point - center.
    return rescaled_norm(sub(q, center));
}

// The sum of one coordinate over the points, each scaled by 2^-t with t the
// smallest that keeps every partial sum finite.
double rescaled_mean(const PointList& points, std::size_t axis) {
    double largest = 0.0;
    for (const Vec3& p : points) {
        largest = std::fmax(largest, std::fabs(p[axis]));
    }
    // n * 2^(ilogb(largest) + 1 - t) <= 2^1023.
    const int count_bits = static_cast<int>(std::bit_width(points.size()));
    const int t = std::max(1, std::ilogb(largest) + count_bits - 1022);
    const double factor = std::ldexp(1.0, -t);
    double sum = 0.0;
    for (const Vec3& p : points) {
        sum += p[axis] * factor;
    }
    return std::ldexp(sum / static_cast<double>(points.size()), t);
}

// angle where a ray's plain length is out of range.
[[gnu::noinline, gnu::cold]] double angle_out_of_range(const Vec3& u, const Vec3& v, double lu,
                                                       double lv) {
    if (!finite(u) || !finite(v)) {
        return angle_between(u, v, lu, lv);
    }
    const double mu = largest_magnitude(u);
    const double mv = largest_magnitude(v);
    if (mu == 0.0 || mv == 0.0) {
        return 0.0;
    }
    // Each ray on its own scale: the angle does not depend on their lengths.
    const Vec3 su = scaled_down(u, std::ilogb(mu));
    const Vec3 sv = scaled_down(v, std::ilogb(mv));
    return angle_between(su, sv, norm(su), norm(sv));
}

// point_plane_offset where the normal's plain length or point - center is
// out of range.
[[gnu::noinline, gnu::cold]] double offset_out_of_range(const Vec3& point, const Vec3& center,
                                                        const Vec3& normal, double ld) {
    // The normal on its own scale: its direction is all that counts.
    const double ln = largest_magnitude(normal);
    const Vec3 n =
        finite(normal) && ln > 0.0 && !tame(ln) ? scaled_down(normal, std::ilogb(ln)) : normal;
    const double length = norm(n);
    if (length == 0.0) {
        return distance(point, center);
    }
    const Vec3 u = {n[0] / length, n[1] / length, n[2] / length};
    if (tame(ld) || !(ld > 0.0) || !finite(point) || !finite(center)) {
        return offset_along(point, center, u);
    }
    // Point and centre scaled alike, so that their difference comes into
    // [1, 2); where it overflowed, so that they come below 1.
    const int e =
        std::isinf(ld)
            ? std::ilogb(std::fmax(largest_magnitude(point), largest_magnitude(center))) + 1
            : std::ilogb(ld);
    return std::ldexp(offset_along(scaled_down(point, e), scaled_down(center, e), u), e);
}

} // namespace

double distance(const Vec3& a, const Vec3& b) {
    return rescaled_norm(sub(a, b));
}

double angle(const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 u = sub(a, b);
    const Vec3 v = sub(c, b);
    const double lu = norm(u);
    const double lv = norm(v);
    if (tame(lu) && tame(lv)) {
        return angle_between(u, v, lu, lv);
    }
    return angle_out_of_range(u, v, lu, lv);
}

Vec3 centroid(const PointList& points) {
    if (points.empty()) {
        return {0.0, 0.0, 0.0};
    }
    double sx = 0.0;
    double sy = 0.0;
    double sz = 0.0;
    for (const Vec3& p : points) {
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const double n = static_cast<double>(points.size());
    Vec3 mean = {sx / n, sy / n, sz / n};
    // A sum that overflowed from finite coordinates is summed again scaled
    // down; infinite and NaN coordinates keep what the sum gives.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(mean[axis])) {
            bool all_finite = true;
            for (const Vec3& p : points) {
                all_finite = all_finite && std::isfinite(p[axis]);
            }
            if (all_finite) {
                mean[axis] = rescaled_mean(points, axis);
            }
        }
    }
    return mean;
}

double point_plane_offset(const Vec3& point, const Vec3& center, const Vec3& normal) {
    const double length = norm(normal);
    const double ld = largest_magnitude(sub(point, center));
    if (tame(length) && tame(ld)) {
        return offset_along(point, center,
                            {normal[0] / length, normal[1] / length, normal[2] / length});
    }
    return offset_out_of_range(point, center, normal, ld);
}

} // namespace zelnar
