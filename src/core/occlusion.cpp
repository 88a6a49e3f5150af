#include "core/occlusion.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/cast.h>

#include "core/python_conversion.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// The ignored indices that name a point, one flag per point: a structure
// sized by the point count, so no choice of indices can make it slow. Every
// item is still drawn and converted; those outside 0 .. n-1 ignore nothing.
std::vector<bool> collect_ignored(const pybind11::object& ignore_indices, std::int32_t n,
                                  WorkMeter& meter) {
    std::vector<bool> ignored;
    if (ignore_indices.is_none()) {
        return ignored;
    }
    for (const pybind11::handle item : ignore_indices) {
        // Iterating a list, range or set runs no Python code, so nothing
        // else would look for pending signals during a long walk.
        meter.add(1);
        std::int32_t index = 0;
        if (!read_index(item.ptr(), index)) {
            throw pybind11::cast_error(
                "Unable to cast Python instance of type " +
                pybind11::str(pybind11::type::handle_of(item)).cast<std::string>() +
                " to C++ type '?' (#define "
                "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug "
                "mode for details)");
        }
        if (index >= 0 && index < n) {
            if (ignored.empty()) {
                ignored.resize(static_cast<std::size_t>(n));
            }
            ignored[static_cast<std::size_t>(index)] = true;
        }
    }
    return ignored;
}

} // namespace

bool is_occluded(const Vec3& start, const Vec3& end, const PointList& points,
                 pybind11::object ignore_indices, double radius, const Poll& poll) {
    const std::int32_t n = checked_point_count(points, "is_occluded");
    WorkMeter meter(poll);
    const std::vector<bool> ignored = collect_ignored(ignore_indices, n, meter);

    const Vec3 d = sub(end, start);
    const double length2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
    if (length2 == 0.0) {
        return false;
    }
    constexpr auto block = static_cast<std::int32_t>(block_size);
    for (std::int32_t begin = 0; begin < n; begin += block) {
        const std::int32_t end = n - begin > block ? begin + block : n;
        for (std::int32_t i = begin; i < end; ++i) {
            if (!ignored.empty() && ignored[static_cast<std::size_t>(i)]) {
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
        meter.add(static_cast<std::size_t>(end - begin));
    }
    return false;
}

} // namespace zelnar
