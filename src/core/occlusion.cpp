#include "core/occlusion.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_set>

#include <pybind11/cast.h>

namespace zelnar {

namespace {

std::unordered_set<std::int32_t> collect_ignored(const pybind11::object& ignore_indices) {
    std::unordered_set<std::int32_t> ignored;
    if (ignore_indices.is_none()) {
        return ignored;
    }
    for (const pybind11::handle item : ignore_indices) {
        ignored.insert(item.cast<std::int32_t>());
    }
    return ignored;
}

} // namespace

bool is_occluded(const Vec3& start, const Vec3& end, const PointList& points,
                 pybind11::object ignore_indices, double radius) {
    const std::int32_t n = checked_point_count(points, "is_occluded");
    const std::unordered_set<std::int32_t> ignored = collect_ignored(ignore_indices);

    const Vec3 d = sub(end, start);
    const double length2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
    if (length2 == 0.0) {
        return false;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (!ignored.empty() && ignored.count(i) != 0) {
            continue;
        }
        const Vec3& p = points[static_cast<std::size_t>(i)];
        const double t =
            (d[0] * (p[0] - start[0]) + d[1] * (p[1] - start[1]) + d[2] * (p[2] - start[2])) /
            length2;
        if (t <= 0.0 || t >= 1.0) {
            continue;
        }
        const Vec3 foot = {d[0] * t + start[0], d[1] * t + start[1], d[2] * t + start[2]};
        if (norm(sub(p, foot)) <= radius) {
            return true;
        }
    }
    return false;
}

} // namespace zelnar
