#include "core/point_geometry.hpp"

#include <cmath>

namespace zelnar {

namespace {
constexpr double pi = 3.141592653589793;
} // namespace

double distance(const Vec3& a, const Vec3& b) {
    return norm(sub(a, b));
}

double angle(const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 u = sub(a, b);
    const Vec3 v = sub(c, b);
    const double lu = norm(u);
    const double lv = norm(v);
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
    return {sx / n, sy / n, sz / n};
}

double point_plane_offset(const Vec3& point, const Vec3& center, const Vec3& normal) {
    const double length = norm(normal);
    if (length == 0.0) {
        return distance(point, center);
    }
    const Vec3 u = {normal[0] / length, normal[1] / length, normal[2] / length};
    const double r = ((point[0] - center[0]) * u[0] + (point[1] - center[1]) * u[1]) +
                     (point[2] - center[2]) * u[2];
    // Project first and subtract the centre afterwards; the other grouping
    // differs in the last bits.
    const Vec3 q = {point[0] - u[0] * r, point[1] - u[1] * r, point[2] - u[2] * r};
    return distance(q, center);
}

} // namespace zelnar
