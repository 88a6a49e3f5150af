// Point geometry kernels: distance, angle, centroid and in-plane offset.
//
// Pure functions; none allocates or raises. Degenerate input gives the fixed
// fallbacks stated per function, and NaN or infinite coordinates otherwise
// flow through the arithmetic. Zero tests are exact comparisons with 0.0, so
// a NaN never selects a fallback.
//
// Range: each formula runs as written where its squares and products stay
// normal and finite (vec3.hpp: tame), which covers every input with
// coordinates between 2^-400 and 2^400 in magnitude. Elsewhere, for finite
// input, it runs on the input scaled by a power of two that brings it into
// range, and the result is scaled back. Scaling by a power of two is exact,
// so for every k (while the scaled result is a normal double):
//   distance(2^k a, 2^k b) == 2^k distance(a, b)
//   angle is unchanged when either ray is scaled by 2^k on its own
//   centroid(2^k P) == 2^k centroid(P), per component
//   point_plane_offset(2^k p, 2^k c, 2^m n) == 2^k point_plane_offset(p, c, n)
// Results that really are infinite stay so: a true distance beyond the
// largest double, or an infinite coordinate.
//
// Where the input cannot be scaled as a whole without losing bits (a
// coordinate that would overflow or flush, next to a tiny or a huge
// difference), only what matters is scaled: angle halves a ray whose
// difference overflows (its direction is all that counts), and
// point_plane_offset takes the in-plane part of point - center from that
// difference alone. The result is then within a few ulps of the exact one
// wherever that is a normal double, except where the formula is itself
// ill-conditioned: an arc cosine near 0 or 180 degrees, or an in-plane part
// far below |point - center| with a normal not along an axis.
#pragma once

#include "core/vec3.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

// Euclidean distance |a - b| = sqrt((dx*dx + dy*dy) + dz*dz) with d = a - b.
// inf - inf is NaN, so two equal infinite points are NaN apart, not 0.
double distance(const Vec3& a, const Vec3& b);

// Angle in degrees at the vertex b between the rays b->a and b->c, in
// [0, 180]. The cosine is clamped to [-1, 1] (a NaN cosine becomes 1), so the
// result is never NaN. Either ray of exactly zero length gives 0.0, and so
// does an infinite coordinate (the cosine is inf / inf or NaN). Degrees are
// (acos(m) * 180) / pi, not acos(m) * (180 / pi).
double angle(const Vec3& a, const Vec3& b, const Vec3& c);

// Mean of the points: running sums from +0.0 in index order, each divided by
// the count (a true division). An empty list gives (0, 0, 0). `poll` (if
// set) runs after every few thousand points and may throw to end the call.
Vec3 centroid(const PointList& points, const Poll& poll = {});

// Distance from center to the orthogonal projection of point onto the plane
// through center with the given normal: the in-plane component of
// point - center. The normal need not be unit length and its sign does not
// matter. A zero normal gives distance(point, center). The point itself is
// projected (q = point - u r, then q - center), so where the formula runs in
// range its roundings are units of |point| and |center|: an in-plane part
// far smaller than those comes out with that absolute error.
double point_plane_offset(const Vec3& point, const Vec3& center, const Vec3& normal);

} // namespace zelnar
