#include "core/plane_fit.hpp"

#include <cmath>

#include "core/point_geometry.hpp"

namespace zelnar {

namespace {

constexpr Vec3 z_axis = {0.0, 0.0, 1.0};

struct Scatter {
    double xx, xy, xz, yy, yz, zz;
};

Scatter scatter_about(const PointList& points, const Vec3& c) {
    Scatter s{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (const Vec3& p : points) {
        const double dx = p[0] - c[0];
        const double dy = p[1] - c[1];
        const double dz = p[2] - c[2];
        s.xx += dx * dx;
        s.xy += dx * dy;
        s.xz += dx * dz;
        s.yy += dy * dy;
        s.yz += dy * dz;
        s.zz += dz * dz;
    }
    return s;
}

// Smallest eigenvalue of the symmetric matrix s, closed form.
double smallest_eigenvalue(const Scatter& s) {
    const double off = (s.xy * s.xy + s.xz * s.xz) + s.yz * s.yz;
    if (off == 0.0) {
        // Diagonal: the eigenvalues are the diagonal entries.
        double smallest = s.xx;
        if (s.yy < smallest) {
            smallest = s.yy;
        }
        if (s.zz < smallest) {
            smallest = s.zz;
        }
        return smallest;
    }
    const double q = ((s.xx + s.yy) + s.zz) / 3;
    const double b00 = s.xx - q;
    const double b11 = s.yy - q;
    const double b22 = s.zz - q;
    const double p = std::sqrt((((b00 * b00 + b11 * b11) + b22 * b22) + (off + off)) / 6);
    if (p == 0.0) {
        return q;
    }
    const double c00 = b00 / p;
    const double c11 = b11 / p;
    const double c22 = b22 / p;
    const double c01 = s.xy / p;
    const double c02 = s.xz / p;
    const double c12 = s.yz / p;
    double r = (((c22 * c11 - c12 * c12) * c00 - (c01 * c22 - c12 * c02) * c01) +
                (c12 * c01 - c02 * c11) * c02) *
               0.5;
    // Upper bound first, so that a NaN r becomes 1.0.
    r = r < 1.0 ? r : 1.0;
    r = r > -1.0 ? r : -1.0;
    // 2.0943951023931953 is 2*pi/3: the root for k = 1, the smallest of three.
    return q + std::cos(std::acos(r) / 3 + 2.0943951023931953) * (p + p);
}

Vec3 first_triangle_normal(const PointList& points) {
    const Vec3 v = cross(sub(points[1], points[0]), sub(points[2], points[0]));
    const double length = norm(v);
    if (length == 0.0) {
        return z_axis;
    }
    return {v[0] / length, v[1] / length, v[2] / length};
}

} // namespace

PlaneFit plane_fit(const PointList& points) {
    if (points.size() < 3) {
        return {0.0, z_axis};
    }
    const Scatter s = scatter_about(points, centroid(points));
    const double lambda = smallest_eigenvalue(s);

    const Vec3 r0 = {s.xx - lambda, s.xy, s.xz};
    const Vec3 r1 = {s.xy, s.yy - lambda, s.yz};
    const Vec3 r2 = {s.xz, s.yz, s.zz - lambda};
    double best_length = 0.0;
    Vec3 best = {0.0, 0.0, 0.0};
    for (const Vec3& candidate : {cross(r0, r1), cross(r0, r2), cross(r1, r2)}) {
        const double length = norm(candidate);
        if (length > best_length) {
            best_length = length;
            best = candidate;
        }
    }

    // Candidate lengths grow with the fourth power of the point set's extent,
    // as does trace^2, so the test does not depend on the units.
    const double trace = (s.xx + s.yy) + s.zz;
    if (best_length == 0.0 || best_length < 1e-12 * (trace * trace)) {
        return {0.0, first_triangle_normal(points)};
    }

    Vec3 normal = {best[0] / best_length, best[1] / best_length, best[2] / best_length};
    for (double component : normal) {
        if (std::fabs(component) > 1e-9) {
            if (component < 0.0) {
                normal = {-normal[0], -normal[1], -normal[2]};
            }
            break;
        }
    }
    const double clamped = lambda > 0.0 ? lambda : 0.0;
    return {std::sqrt(clamped / static_cast<double>(points.size())), normal};
}

} // namespace zelnar
