#include "core/neighbor_pairs.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace zelnar {

namespace {

// Two's-complement wrap without signed overflow.
std::int32_t wrap_add(std::int32_t a, int offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                     static_cast<std::uint32_t>(offset));
}

// |(dx, dy, dz)| scaled by a power of two so that neither the squares nor
// their sum overflow or underflow. The scaling is exact, so the result is the
// correctly rounded sqrt of the scaled sum, scaled back.
double scaled_length(double dx, double dy, double dz) {
    if (std::isnan(dx) || std::isnan(dy) || std::isnan(dz)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double m = std::fmax(std::fabs(dx), std::fmax(std::fabs(dy), std::fabs(dz)));
    if (std::isinf(m)) {
        return m;
    }
    if (m == 0.0) {
        return 0.0;
    }
    const int e = std::ilogb(m);
    const double x = std::ldexp(dx, -e);
    const double y = std::ldexp(dy, -e);
    const double z = std::ldexp(dz, -e);
    return std::ldexp(std::sqrt((x * x + y * y) + z * z), e);
}

CellMap bin_points(const PointList& coords, std::int32_t n, double cutoff) {
    CellMap cells;
    for (std::int32_t i = 0; i < n; ++i) {
        const Vec3& p = coords[static_cast<std::size_t>(i)];
        const CellKey key{cell_index(p[0], cutoff), cell_index(p[1], cutoff),
                          cell_index(p[2], cutoff)};
        cells[key].push_back(i);
    }
    return cells;
}

// Calls keep(i, j, dx, dy, dz) for every candidate pair, in result order.
template <typename Keep>
void for_each_candidate(const PointList& coords, const CellMap& cells, Keep keep) {
    for (const auto& [home_key, home] : cells) {
        for (int ox = -1; ox <= 1; ++ox) {
            for (int oy = -1; oy <= 1; ++oy) {
                for (int oz = -1; oz <= 1; ++oz) {
                    const CellKey key{wrap_add(home_key.x, ox), wrap_add(home_key.y, oy),
                                      wrap_add(home_key.z, oz)};
                    const auto found = cells.find(key);
                    if (found == cells.end()) {
                        continue;
                    }
                    const std::vector<std::int32_t>& other = found->second;
                    for (const std::int32_t i : home) {
                        const Vec3& pi = coords[static_cast<std::size_t>(i)];
                        for (const std::int32_t j : other) {
                            if (i >= j) {
                                continue;
                            }
                            const Vec3& pj = coords[static_cast<std::size_t>(j)];
                            keep(i, j, pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

std::int32_t cell_index(double coordinate, double cutoff) {
    const double f = std::floor(coordinate / cutoff);
    // Written so that NaN fails the range test; converting only in-range
    // values keeps the cast defined.
    if (f >= -2147483648.0 && f <= 2147483647.0) {
        return static_cast<std::int32_t>(f);
    }
    return std::numeric_limits<std::int32_t>::min();
}

std::vector<NeighborPair> neighbor_pairs(const PointList& coords, double cutoff) {
    const std::int32_t n = checked_point_count(coords, "neighbor_pairs");
    std::vector<NeighborPair> result;
    // A NaN cutoff could only put every point into one cell and then reject
    // every pair, so it is answered at once like a cutoff <= 0.
    if (!(cutoff > 0.0)) {
        return result;
    }
    const CellMap cells = bin_points(coords, n, cutoff);
    const double c2 = cutoff * cutoff;
    if (c2 >= DBL_MIN && c2 <= DBL_MAX) {
        for_each_candidate(coords, cells,
                           [&](std::int32_t i, std::int32_t j, double dx, double dy, double dz) {
                               const double d2 = (dx * dx + dy * dy) + dz * dz;
                               if (d2 <= c2) {
                                   result.push_back({i, j, std::sqrt(d2)});
                               }
                           });
    } else {
        for_each_candidate(coords, cells,
                           [&](std::int32_t i, std::int32_t j, double dx, double dy, double dz) {
                               const double d = scaled_length(dx, dy, dz);
                               if (d <= cutoff) {
                                   result.push_back({i, j, d});
                               }
                           });
    }
    return result;
}

} // namespace zelnar
