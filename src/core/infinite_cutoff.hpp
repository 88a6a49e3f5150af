// The pairs of a cell of infinite points when the cutoff is infinite.
//
// With an infinite cutoff every finite coordinate bins to cell 0 and every
// infinite one saturates to INT32_MIN (NaN points are set aside before), so
// a cell with a saturated component holds exactly the points that are
// infinite on those axes, and no other occupied cell is its neighbour. Two
// such points pair unless on some axis both hold the same infinity: inf -
// inf is NaN, every other difference passes. So the points are grouped by
// their signs on the cell's infinite axes (at most eight patterns), and
// each point pairs with the later points of the one pattern whose signs all
// differ from its own: O(points + pairs) instead of every pair of the cell.
// The pairs come by ascending i, then j, as comparing every pair would give
// them, each with its distance computed with scaling (infinite).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

template <class Scan>
void pair_infinite_cell(Scan& scan, const SortedPoints& points, const CellKey& key,
                        std::int32_t begin, std::int32_t end, WorkMeter& meter) {
    constexpr std::int32_t saturated_index = std::numeric_limits<std::int32_t>::min();
    const bool infinite_axis[3] = {key.x == saturated_index, key.y == saturated_index,
                                   key.z == saturated_index};
    const double* const axis[3] = {points.x.data(), points.y.data(), points.z.data()};
    const auto pattern = [&](std::size_t s) {
        unsigned bits = 0;
        for (std::size_t a = 0; a < 3; ++a) {
            bits |= static_cast<unsigned>(infinite_axis[a] && axis[a][s] > 0.0) << a;
        }
        return bits;
    };
    unsigned all = 0;
    for (unsigned a = 0; a < 3; ++a) {
        all |= static_cast<unsigned>(infinite_axis[a]) << a;
    }
    // The cell's points by pattern, each group in ascending index (the
    // cell's sorted order).
    std::array<std::vector<std::int32_t>, 8> groups;
    in_blocks(static_cast<std::size_t>(end - begin), meter,
              [&](std::size_t first, std::size_t last) {
                  for (std::size_t k = first; k < last; ++k) {
                      const auto s = static_cast<std::size_t>(begin) + k;
                      groups[pattern(s)].push_back(static_cast<std::int32_t>(s));
                  }
              });
    std::array<std::size_t, 8> next{};
    std::vector<NeighborPair> chunk;
    constexpr std::size_t chunk_size = std::size_t{1} << 12;
    chunk.reserve(chunk_size);
    const auto index_of = [&](std::int32_t s) {
        return static_cast<std::int32_t>(points.j_word[static_cast<std::size_t>(s)] >> j_shift);
    };
    for (std::int32_t s = begin; s < end; ++s) {
        meter.add(1);
        const auto home = static_cast<std::size_t>(s);
        const unsigned other = pattern(home) ^ all;
        const std::vector<std::int32_t>& partners = groups[other];
        std::size_t& at = next[other];
        while (at < partners.size() && partners[at] < s) {
            ++at;
        }
        for (std::size_t k = at; k < partners.size(); ++k) {
            const auto t = static_cast<std::size_t>(partners[k]);
            chunk.push_back({index_of(s), index_of(partners[k]),
                             rescaled_norm({axis[0][home] - axis[0][t], axis[1][home] - axis[1][t],
                                            axis[2][home] - axis[2][t]})});
            if (chunk.size() == chunk_size) {
                meter.add(chunk.size());
                scan.emit(chunk);
                chunk.clear();
            }
        }
    }
    scan.emit(chunk);
}

} // namespace

} // namespace zelnar
