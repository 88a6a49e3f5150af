// Least-squares plane through a point list.
//
// The plane passes through the centroid; its normal is the eigenvector of the
// smallest eigenvalue lambda of the scatter matrix A (sums of products of
// centred coordinates, not divided by n), and rms = sqrt(lambda / n) is the
// root-mean-square distance of the points from the plane.
//
// lambda comes from the trigonometric closed form for a symmetric 3x3 matrix;
// the eigenvector is the longest of the cross products r0 x r1, r0 x r2,
// r1 x r2 of the rows of A - lambda I (an earlier candidate wins a tie). Its
// sign is canonical: the first component with magnitude above 1e-9, in the
// order x, y, z, is made positive.
//
// Fallbacks, all with rms = 0.0:
//  - fewer than three points: normal (0, 0, 1);
//  - no direction stands out, i.e. the longest candidate has length 0 or
//    below 1e-12 * T^2, T = trace(A). The threshold scales with the data, so
//    scaling all coordinates by a power of two scales rms exactly and keeps
//    the normal bit for bit. Coincident and collinear sets, sets that spread
//    equally in every direction and non-finite input land here. The normal is
//    then that of the triangle of the first three points, u x w normalised
//    (counter-clockwise seen from its tip, no sign rule), or (0, 0, 1) where
//    that cross product has length 0.
// Range: the centred coordinates (and, for the fallback, the points) are
// scaled by the power of two that brings the largest centred coordinate into
// [1, 2) before any product is formed, and rms is scaled back. Every finite
// set whose centroid is finite therefore gets a unit normal (or (0, 0, 1))
// and a finite rms; where the unscaled arithmetic neither overflows nor
// underflows, the result is the same to the bit. Sets with a NaN or infinite
// centred coordinate are not scaled: their NaNs and infinities pass into the
// result as above. A tiny set whose centroid is subnormal (it would be
// rounded on the subnormal grid) is fitted as its copy scaled up by a power
// of two, so that its result too is the scaled set's, scaled back.
//
// `poll` (if set) runs after every few thousand points of each pass and may
// throw to end the call.
#pragma once

#include "core/vec3.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

PlaneFit plane_fit(const PointList& points, const Poll& poll = {});

} // namespace zelnar
