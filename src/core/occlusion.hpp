// Segment occlusion test.
//
// True when the open segment start -> end passes within `radius` of a point
// of `points` that is not ignored: each point stands for a sphere, and blocks
// only where its perpendicular foot on the line falls strictly between the
// two ends (0 < t < 1; the ends carry no caps). The distance from the point to
// its foot is compared with the radius itself, after the square root: a point
// at exactly the radius blocks, a negative or NaN radius blocks nothing, and
// -0.0 acts as 0.0. The scan runs in index order and stops at the first
// blocking point.
//
// ignore_indices is None or an iterable of integers; it is walked first,
// before any geometry, each item converted to a signed 32-bit index the
// moment it is drawn (the module's index rule, python_conversion.hpp: floats
// are refused even when whole, values outside the 32-bit range are refused,
// other numbers go through int()). A refused item raises
// pybind11::cast_error and no later item is drawn; an interrupt,
// MemoryError or RecursionError raised while an item converts propagates
// unchanged. Indices outside 0 .. n-1 ignore nothing; they are not counted
// from the end.
//
// Degenerate geometry gives False: a segment whose squared length is exactly
// 0.0, and points whose foot parameter or distance is NaN.
//
// `poll` (if set) runs after every few thousand ignore items and points,
// and may throw to end the call.
#pragma once

#include <pybind11/pytypes.h>

#include "core/vec3.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

bool is_occluded(const Vec3& start, const Vec3& end, const PointList& points,
                 pybind11::object ignore_indices, double radius, const Poll& poll = {});

} // namespace zelnar
