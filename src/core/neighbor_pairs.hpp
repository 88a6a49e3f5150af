// All pairs of points within a cutoff distance of each other.
//
// Points are binned into cubic cells of edge `cutoff` (cell index on an axis:
// floor(coordinate / cutoff) as a signed 32-bit integer; NaN and floors
// outside the 32-bit range, +inf included, saturate to INT32_MIN). Each point
// is compared with the points of its own cell and the 26 around it, neighbour
// keys wrapping around the 32-bit range (INT32_MAX + 1 is INT32_MIN).
//
// Result: every pair (i, j), i < j, whose cells are neighbours and whose
// distance is within the cutoff (inclusive), each pair once, with its
// distance (not squared). The pairs come in one group per cell of the lower
// index i, the groups in ascending cell key order (x, then y, then z, as
// signed integers); within a group by neighbour offset (-1,-1,-1) ...
// (+1,+1,+1) with z changing fastest, then ascending i, then ascending j.
//
// Decision and distance: with c2 = cutoff * cutoff a normal finite number, a
// pair is kept when d2 = (dx*dx + dy*dy) + dz*dz <= c2 and reported with
// sqrt(d2). Where c2 overflows or falls below the smallest normal double, d2
// would be meaningless, so the pair is decided on its exact distance (no
// rounding anywhere, exact_distance.hpp): kept when that is <= cutoff, and
// reported with its distance computed with power-of-two scaling (no
// overflow or underflow). A NaN difference never passes; with an infinite
// cutoff every other pair does.
//
// A cutoff that is <= 0 or NaN gives no pairs and looks at no point. Lists of
// more than INT32_MAX points are refused with std::length_error.
//
// Cost: O((n + candidates) log n) time, where the candidates are the pairs
// of points in neighbouring cells; memory linear in n beside the pairs handed
// on. Points that no test can pass (a NaN coordinate, or with a finite
// cutoff an infinite one) are set aside after binning. A cell with a
// saturated component can hold points from far apart: where comparing them
// would be costly, its pairs are found through a finer grid that never
// saturates (saturated_cells.hpp), so candidates there are pairs of points
// that really lie near each other. With an infinite cutoff, cells of
// infinite points pair them by their pattern of infinities
// (infinite_cutoff.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/vec3.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

// A grid cell; ordered lexicographically by (x, y, z).
struct CellKey {
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;

    friend bool operator==(const CellKey&, const CellKey&) = default;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

// The cell of one coordinate: floor(coordinate / cutoff), saturating to
// INT32_MIN where that is NaN or outside the signed 32-bit range.
std::int32_t cell_index(double coordinate, double cutoff);

// The search bins points with cell_index itself where the cutoff is at
// least this; below it, coordinates and cutoff are first scaled up alike,
// which gives the same cells without dividing subnormals.
constexpr double smallest_unscaled_cutoff = 0x1p-896;

// Receives the pairs in result order, a bounded chunk at a time. It may
// throw; the search then stops and frees what it holds.
using PairSink = std::function<void(std::span<const NeighborPair> pairs)>;

// Hands every pair to `sink`. Besides the chunk, the search holds memory
// linear in the number of points, whatever the number of pairs, except
// that the pairs of crowded cells that go through the finer grid are
// collected and sorted before they go to the sink. `poll`
// (if set) runs after every few milliseconds of work, in every phase; it and
// the sink may throw to end the search.
void neighbor_pairs(const PointList& coords, double cutoff, const PairSink& sink,
                    const Poll& poll = {});

} // namespace zelnar
