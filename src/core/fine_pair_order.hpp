// Helpers that put the pairs found in the neighbour search's fine grid
// into the order of the plain scan: the blocks they are collected in, the
// offset of one cell from another, and the sort of each home point's pairs
// by j.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/neighbor_pairs.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// Pairs as the fine scan hands them over, kept in the blocks they come in:
// a long list grows without moving what it holds.
class PairBlocks {
  public:
    void append(std::span<const NeighborPair> pairs) {
        blocks_.emplace_back(pairs.begin(), pairs.end());
        size_ += pairs.size();
    }

    std::size_t size() const { return size_; }

    // f(pair) for every pair, in order.
    template <class F> void for_each(WorkMeter& meter, F f) const {
        for (const std::vector<NeighborPair>& block : blocks_) {
            for (const NeighborPair& pair : block) {
                f(pair);
            }
            meter.add(block.size());
        }
    }

  private:
    std::vector<std::vector<NeighborPair>> blocks_;
    std::size_t size_ = 0;
};

// Each home point's few pairs by j, in place; `begin` marks where each
// home point's pairs start (and, last, where they end).
template <class Pair, class Begin>
void by_j_within(std::vector<Pair>& pairs, std::size_t homes, WorkMeter& meter, Begin begin) {
    const auto j_of = [](const Pair& p) {
        if constexpr (std::is_same_v<Pair, NeighborPair>) {
            return p.j;
        } else {
            return p.pair.j;
        }
    };
    const auto by_j = [&](const Pair& a, const Pair& b) { return j_of(a) < j_of(b); };
    in_blocks(homes, meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t h = first; h < last; ++h) {
            const auto from = pairs.begin() + begin(h);
            const auto to = pairs.begin() + begin(h + 1);
            if (to - from > 16) {
                std::sort(from, to, by_j);
                meter.add(static_cast<std::size_t>(to - from) * 4);
                continue;
            }
            for (auto k = from + 1; k < to; ++k) {
                const Pair e = *k;
                auto at = k;
                for (; at > from && by_j(e, *(at - 1)); --at) {
                    *at = *(at - 1);
                }
                *at = e;
            }
        }
    });
}

// The offset from the cell a to the cell b, or -1 where b is not a
// neighbour of a.
int offset_slot(const CellKey& a, const CellKey& b) {
    const auto step = [](std::int32_t from, std::int32_t to) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(to) -
                                         static_cast<std::uint32_t>(from));
    };
    const std::int32_t d[3] = {step(a.x, b.x), step(a.y, b.y), step(a.z, b.z)};
    if (d[0] < -1 || d[0] > 1 || d[1] < -1 || d[1] > 1 || d[2] < -1 || d[2] > 1) {
        return -1;
    }
    return (d[0] + 1) * 9 + (d[1] + 1) * 3 + (d[2] + 1);
}

} // namespace

} // namespace zelnar
