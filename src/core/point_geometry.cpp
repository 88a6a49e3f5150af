#include "core/point_geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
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
double rescaled_mean(const PointList& points, std::size_t axis, WorkMeter& meter) {
    double largest = 0.0;
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            largest = std::fmax(largest, std::fabs(points[i][axis]));
        }
    });
    // n * 2^(ilogb(largest) + 1 - t) <= 2^1023.
    const int count_bits = static_cast<int>(std::bit_width(points.size()));
    const int t = std::max(1, std::ilogb(largest) + count_bits - 1022);
    const double factor = std::ldexp(1.0, -t);
    double sum = 0.0;
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            sum += points[i][axis] * factor;
        }
    });
    return std::ldexp(sum / static_cast<double>(points.size()), t);
}

// a - b where that overflows for finite a and b: (a / 2 - b / 2), which
// never does, and points the same way. Only components below 2^-1021 can
// lose a bit in the halving, and beside a component that overflowed they
// turn the ray by less than 2^-2000.
Vec3 halved_difference(const Vec3& a, const Vec3& b) {
    return {a[0] * 0.5 - b[0] * 0.5, a[1] * 0.5 - b[1] * 0.5, a[2] * 0.5 - b[2] * 0.5};
}

// angle where a ray's plain length is out of range, with u = a - b and
// v = c - b.
[[gnu::noinline, gnu::cold]] double angle_out_of_range(const Vec3& a, const Vec3& b, const Vec3& c,
                                                       Vec3 u, Vec3 v, double lu, double lv) {
    if (!finite(a) || !finite(b) || !finite(c)) {
        return angle_between(u, v, lu, lv);
    }
    if (!finite(u)) {
        u = halved_difference(a, b);
    }
    if (!finite(v)) {
        v = halved_difference(c, b);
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

// The in-plane part of point - center along the unit normal u, from the
// difference itself (d - (d . u) u): no coordinate that point and centre
// share takes part, however large. The difference is taken in range: scaled
// up exactly where it is tiny; where it overflows or comes near to it, from
// point / 4 and centre / 4 (only components below 2^-1020 lose bits there,
// next to one above 2^1019). A huge difference is not scaled down, which
// would flush its small components: along an axis normal they are the whole
// in-plane part.
double offset_of_difference(const Vec3& point, const Vec3& center, const Vec3& u) {
    Vec3 d = sub(point, center);
    int e = 0;
    const double largest = largest_magnitude(d);
    if (!(largest < 0x1p1019)) {
        d = {point[0] * 0.25 - center[0] * 0.25, point[1] * 0.25 - center[1] * 0.25,
             point[2] * 0.25 - center[2] * 0.25};
        e = 2;
    } else if (largest < tame_low) {
        e = std::ilogb(largest);
        d = scaled_down(d, e);
    }
    const double r = (d[0] * u[0] + d[1] * u[1]) + d[2] * u[2];
    const Vec3 in_plane = {d[0] - u[0] * r, d[1] - u[1] * r, d[2] - u[2] * r};
    return std::ldexp(rescaled_norm(in_plane), e);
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
    // Out here the formulas' own projection would be of no use: it forms
    // point - u r and subtracts the centre afterwards, so the centre's
    // component along the normal, lost in r beside the point's, comes back
    // whole into the in-plane part. The difference alone has no such term.
    if (!(ld > 0.0) || !finite(point) || !finite(center)) {
        return offset_along(point, center, u);
    }
    return offset_of_difference(point, center, u);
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
    return angle_out_of_range(a, b, c, u, v, lu, lv);
}

Vec3 centroid(const PointList& points, const Poll& poll) {
    if (points.empty()) {
        return {0.0, 0.0, 0.0};
    }
    WorkMeter meter(poll);
    double sx = 0.0;
    double sy = 0.0;
    double sz = 0.0;
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            sx += points[i][0];
            sy += points[i][1];
            sz += points[i][2];
        }
    });
    const double n = static_cast<double>(points.size());
    Vec3 mean = {sx / n, sy / n, sz / n};
    // A sum that overflowed from finite coordinates is summed again scaled
    // down; infinite and NaN coordinates keep what the sum gives.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(mean[axis])) {
            bool all_finite = true;
            in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    all_finite = all_finite && std::isfinite(points[i][axis]);
                }
            });
            if (all_finite) {
                mean[axis] = rescaled_mean(points, axis, meter);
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
