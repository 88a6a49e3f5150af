// All pairs of points within a cutoff distance of each other.
//
// Points are binned into cubic cells of edge `cutoff` (cell index on an axis:
// floor(coordinate / cutoff) as a signed 32-bit integer; NaN and floors
// outside the 32-bit range, +inf included, saturate to INT32_MIN). Each point
// is compared with the points of its own cell and the 26 around it, neighbour
// keys wrapping around the 32-bit range.
//
// Result: every pair (i, j), i < j, whose cells are neighbours and whose
// distance is within the cutoff (inclusive), each pair once, with its
// distance (not squared). The pairs come in one group per cell of the lower
// index i; within a group by neighbour offset (-1,-1,-1) ... (+1,+1,+1) with z
// changing fastest, then ascending i, then ascending j. The order of the
// groups is the iteration order of the cell map.
//
// Decision and distance: with c2 = cutoff * cutoff a normal finite number, a
// pair is kept when d2 = (dx*dx + dy*dy) + dz*dz <= c2 and reported with
// sqrt(d2). Where c2 overflows or falls below the smallest normal double, d2
// would be meaningless, so the pair is decided and reported on its distance
// computed with power-of-two scaling (no overflow or underflow): kept when
// that distance <= cutoff. A NaN difference never passes.
//
// A cutoff that is <= 0 or NaN gives no pairs and looks at no point. Lists of
// more than INT32_MAX points are refused with std::length_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/vec3.hpp"

namespace zelnar {

struct CellKey {
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;

    bool operator==(const CellKey& other) const {
        return x == other.x && y == other.y && z == other.z;
    }
};

// H(x) ^ (H(y) << 1) ^ (H(z) << 2), where H is 64-bit FNV-1a over the four
// bytes of a component, least significant byte first.
struct CellKeyHash {
    static std::uint64_t component(std::int32_t v) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        const auto bits = static_cast<std::uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (bits >> shift) & 0xffU;
            h *= 0x100000001b3ULL;
        }
        return h;
    }

    std::size_t operator()(const CellKey& key) const {
        return static_cast<std::size_t>(component(key.x) ^ (component(key.y) << 1) ^
                                        (component(key.z) << 2));
    }
};

// Occupied cells only; each cell's indices ascend.
using CellMap = std::unordered_map<CellKey, std::vector<std::int32_t>, CellKeyHash>;

// The cell of one coordinate: floor(coordinate / cutoff), saturating to
// INT32_MIN where that is NaN or outside the signed 32-bit range.
std::int32_t cell_index(double coordinate, double cutoff);

std::vector<NeighborPair> neighbor_pairs(const PointList& coords, double cutoff);

} // namespace zelnar
