#include "core/plane_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/point_geometry.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

constexpr Vec3 z_axis = {0.0, 0.0, 1.0};

struct Scatter {
    double xx, xy, xz, yy, yz, zz;
};

// Multiplying by 2^-e, exactly: one factor where 2^-e is a normal number,
// two where it is not (the scaled values themselves are normal numbers).
struct PowerOfTwo {
    int exponent = 0;
    double first = 1.0;
    double second = 1.0;

    explicit PowerOfTwo(int e) : exponent(e) {
        const int half = -e / 2;
        if (e >= -1021 && e <= 1021) {
            first = std::ldexp(1.0, -e);
        } else {
            first = std::ldexp(1.0, half);
            second = std::ldexp(1.0, -e - half);
        }
    }
    PowerOfTwo() = default;

    double apply(double v) const { return v * first * second; }
    Vec3 apply(const Vec3& v) const { return {apply(v[0]), apply(v[1]), apply(v[2])}; }
};

// The largest |p - c| (Quarter: |p / 4 - c / 4|) over the coordinates, or
// NaN where one of them is NaN.
template <bool Quarter>
double largest_centred(const PointList& points, const Vec3& c, WorkMeter& meter) {
    double largest = 0.0;
    for (std::size_t begin = 0; begin < points.size(); begin += block_size) {
        const std::size_t end = std::min(points.size(), begin + block_size);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                const double p = points[i][k];
                const double d = std::fabs(Quarter ? p * 0.25 - c[k] * 0.25 : p - c[k]);
                // Written so that a NaN stops the search.
                if (!(d <= largest)) {
                    if (!(d > largest)) {
                        return d;
                    }
                    largest = d;
                }
            }
        }
        meter.add(end - begin);
    }
    return largest;
}

// How the points are centred and scaled: the centred coordinates are
// p - c, or p / 4 - c / 4 where p - c itself would overflow for
// finite points (a quarter of two doubles' difference never does), and are
// then scaled by the power of two that brings the largest of them into
// [1, 2), so that neither the sums of products nor the fourth powers of the
// cross products overflow or underflow. Scaling by powers of two changes no
// bit of the outcome (normal and rms scale exactly), only the range.
// Centred coordinates that are NaN or infinite, or all zero, keep the
// unscaled arithmetic.
struct Centring {
    bool quarter = false;
    double largest = 0.0; // the largest centred coordinate, before scaling
    PowerOfTwo scale;

    // 2^-exponent: the whole scaling of a point.
    int exponent() const { return scale.exponent + (quarter ? 2 : 0); }
};

Centring centring(const PointList& points, const Vec3& c, WorkMeter& meter) {
    Centring out;
    double largest = largest_centred<false>(points, c, meter);
    // Infinite only by overflow: an infinite coordinate makes its axis of the
    // centroid infinite or NaN, and then inf - inf or a NaN makes the largest
    // NaN (an overflowing centroid sum is summed again scaled down).
    if (std::isinf(largest)) {
        out.quarter = true;
        largest = largest_centred<true>(points, c, meter);
    }
    out.largest = largest;
    if (largest > 0.0 && !std::isinf(largest)) {
        out.scale = PowerOfTwo(std::ilogb(largest));
    }
    return out;
}

// The scatter sums, with the quarter pre-scale (Quarter) or without it,
// which keeps the usual case free of its multiplications.
template <bool Quarter>
Scatter scatter_sums(const PointList& points, const Vec3& c, const PowerOfTwo& scale,
                     WorkMeter& meter) {
    Scatter s{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const auto centred = [&](const Vec3& p, std::size_t k) {
        return scale.apply(Quarter ? p[k] * 0.25 - c[k] * 0.25 : p[k] - c[k]);
    };
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const Vec3& p = points[i];
            const double dx = centred(p, 0);
            const double dy = centred(p, 1);
            const double dz = centred(p, 2);
            s.xx += dx * dx;
            s.xy += dx * dy;
            s.xz += dx * dz;
            s.yy += dy * dy;
            s.yz += dy * dz;
            s.zz += dz * dz;
        }
    });
    return s;
}

Scatter scatter_about(const PointList& points, const Vec3& c, const Centring& centred,
                      WorkMeter& meter) {
    return centred.quarter ? scatter_sums<true>(points, c, centred.scale, meter)
                           : scatter_sums<false>(points, c, centred.scale, meter);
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

// The sides p1 - p0 and p2 - p0, scaled as the centred coordinates are.
// Where the scale shrinks, the points are scaled first: their difference may
// overflow where their distances from the centroid do not. Where it enlarges
// (a small set), the points may lie too far out to be scaled, so the sides
// are taken first; both orders give the same bits wherever both can be done,
// as a difference of two doubles below the normal range is exact.
Vec3 first_triangle_normal(const PointList& points, const Centring& centred) {
    const PowerOfTwo scale(centred.exponent());
    const bool enlarges = centred.exponent() <= 0;
    const auto side = [&](const Vec3& p) {
        return enlarges ? scale.apply(sub(p, points[0]))
                        : sub(scale.apply(p), scale.apply(points[0]));
    };
    const Vec3 v = cross(side(points[1]), side(points[2]));
    const double length = norm(v);
    if (length == 0.0) {
        return z_axis;
    }
    return {v[0] / length, v[1] / length, v[2] / length};
}

// A set whose centroid has a subnormal component, and which lies within
// 2^-900 of it: its centroid was rounded on the subnormal grid, which a
// scaled copy of the set would not be. Only then is the set scaled up (the
// test costs two comparisons otherwise).
bool rounded_below_normal(const Vec3& c, const Centring& centred) {
    const double largest = largest_magnitude(c);
    return largest > 0.0 && largest < std::numeric_limits<double>::min() &&
           centred.largest < 0x1p-900;
}

PlaneFit fit(const PointList& points, const Poll& poll);

// The fit of a tiny set, made on its copy scaled up by a power of two (which
// is exact), so that the result is the scaled set's, scaled back.
[[gnu::noinline, gnu::cold]] PlaneFit fit_scaled_up(const PointList& points, const Poll& poll,
                                                    WorkMeter& meter) {
    double largest = 0.0;
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            largest = std::max(largest, largest_magnitude(points[i]));
        }
    });
    const int e = std::ilogb(largest);
    PointList scaled;
    scaled.reserve(points.size());
    in_blocks(points.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            scaled.push_back(scaled_down(points[i], e));
        }
    });
    PlaneFit result = fit(scaled, poll);
    result.rms = std::ldexp(result.rms, e);
    return result;
}

PlaneFit fit(const PointList& points, const Poll& poll) {
    if (points.size() < 3) {
        return {0.0, z_axis};
    }
    WorkMeter meter(poll);
    const Vec3 c = centroid(points, poll);
    const Centring centred = centring(points, c, meter);
    if (rounded_below_normal(c, centred)) {
        return fit_scaled_up(points, poll, meter);
    }
    const Scatter s = scatter_about(points, c, centred, meter);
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
        return {0.0, first_triangle_normal(points, centred)};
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
    const double rms = std::sqrt(clamped / static_cast<double>(points.size()));
    return {std::ldexp(rms, centred.exponent()), normal};
}

} // namespace

PlaneFit plane_fit(const PointList& points, const Poll& poll) {
    return fit(points, poll);
}

} // namespace zelnar
