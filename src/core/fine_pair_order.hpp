// The pairs found in the neighbour search's fine grid (saturated_cells.hpp)
// put into the order of the plain scan: only those of each home cell's fine
// offsets, grouped by home cell and offset, by ascending i, then j. Counting
// sorts over the fine homes' points and each home's 27 offsets, and a short
// sort of each home point's few pairs by j: time linear in the pairs, the
// fine home points and the fine home cells.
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

#include "core/fine_plan.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/sparse_neighbourhood.hpp"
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

// The fine grid's pairs in scan order, and per fine home 28 entries of
// starts: where the pairs of each of its offsets begin, then where they end.
struct OrderedPairs {
    std::vector<NeighborPair> sorted;
    std::vector<std::size_t> starts;
};

// A pair found in the fine grid that is kept: its home's place
// and the offset of the other point's cell.
struct Kept {
    NeighborPair pair;
    std::int32_t local;
    std::int32_t slot;
};

// Per sorted point, its cell; per point index, its sorted position.
struct PointMaps {
    std::vector<std::int32_t> cell_at;
    std::vector<std::int32_t> at_of_index;
};

std::int32_t index_at(const SortedPoints& points, std::size_t at) {
    return static_cast<std::int32_t>(points.j_word[at] >> j_shift);
}

PointMaps point_maps(const std::vector<Cell>& cells, const SortedPoints& points, WorkMeter& meter) {
    PointMaps maps;
    maps.cell_at = filled<std::int32_t>(points.size(), meter);
    std::int32_t top = 0;
    std::size_t c = 0;
    in_blocks(points.size(), meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t at = first; at < last; ++at) {
            while (static_cast<std::size_t>(cells[c].end) <= at) {
                ++c;
            }
            maps.cell_at[at] = static_cast<std::int32_t>(c);
            top = std::max(top, index_at(points, at));
        }
    });
    maps.at_of_index = filled<std::int32_t>(static_cast<std::size_t>(top) + 1, meter);
    in_blocks(points.size(), meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t at = first; at < last; ++at) {
            maps.at_of_index[static_cast<std::size_t>(index_at(points, at))] =
                static_cast<std::int32_t>(at);
        }
    });
    return maps;
}

// The pairs of a fine grid whose one home cell meets only itself (a
// crowded cell alone in its neighbourhood, such as a whole cloud far from
// the origin) into out.sorted: every pair found is kept, all under the cell
// itself, and they are ordered by i (a counting sort over the cell's
// index range, where that is at most a few times its points), then j.
// Returns false, doing nothing, for any other grid.
bool order_one_cell(const PairBlocks& found, const std::vector<Cell>& cells,
                    const SortedPoints& points, const FinePlan& plan, WorkMeter& meter,
                    OrderedPairs& out) {
    constexpr std::uint32_t self = std::uint32_t{1} << 13;
    if (plan.homes.size() != 1 || plan.homes.front().mask != self || plan.others.size() != 1 ||
        plan.others.front() != plan.homes.front().cell) {
        return false;
    }
    const Cell& cell = cells[plan.homes.front().cell];
    std::int32_t low = index_at(points, static_cast<std::size_t>(cell.begin));
    std::int32_t high = low;
    found.for_each(meter, [&](const NeighborPair& p) {
        low = std::min(low, p.i);
        high = std::max(high, p.i);
    });
    const auto range = static_cast<std::size_t>(high - low) + 1;
    if (range > 4 * static_cast<std::size_t>(cell.end - cell.begin) + 4096) {
        return false;
    }
    std::vector<std::int32_t> start = filled<std::int32_t>(range + 1, meter);
    found.for_each(
        meter, [&](const NeighborPair& p) { ++start[static_cast<std::size_t>(p.i - low) + 1]; });
    in_blocks(range, meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first + 1; k <= last; ++k) {
            start[k] += start[k - 1];
        }
    });
    out.sorted = filled<NeighborPair>(found.size(), meter);
    {
        std::vector<std::int32_t> next = copied(start, range, meter);
        found.for_each(meter, [&](const NeighborPair& p) {
            out.sorted[static_cast<std::size_t>(next[static_cast<std::size_t>(p.i - low)]++)] = p;
        });
    }
    by_j_within(out.sorted, range, meter, [&](std::size_t k) { return start[k]; });
    out.starts.assign(28, 0);
    for (std::size_t s = 14; s < 28; ++s) {
        out.starts[s] = found.size();
    }
    return true;
}

// The pairs found in the fine grid (`found`, emptied) that belong to the
// fine offsets of their home cells, in scan order: home by home, offset by
// offset, by ascending i, then j; starts marks each home's offsets.
OrderedPairs order_fine_pairs(PairBlocks& found, const std::vector<Cell>& cells,
                              const SortedPoints& points, const FinePlan& plan, WorkMeter& meter) {
    OrderedPairs out;
    if (order_one_cell(found, cells, points, plan, meter, out)) {
        return out;
    }
    const std::size_t home_points = static_cast<std::size_t>(plan.home_points);

    // Only the pairs of the offsets that go through the fine grid, each
    // with its home's place among the fine home points.
    const PointMaps maps = point_maps(cells, points, meter);
    std::vector<Kept> kept;
    kept.reserve(found.size());
    auto count = filled<std::int32_t>(home_points + 1, meter);
    found.for_each(meter, [&](const NeighborPair& p) {
        const auto at_i = static_cast<std::size_t>(maps.at_of_index[static_cast<std::size_t>(p.i)]);
        const auto at_j = static_cast<std::size_t>(maps.at_of_index[static_cast<std::size_t>(p.j)]);
        const auto home_cell = static_cast<std::size_t>(maps.cell_at[at_i]);
        const Cell& home = cells[home_cell];
        const FineHome& fine_home = plan.homes[static_cast<std::size_t>(plan.slot[home_cell])];
        const int slot =
            offset_slot(home.key, cells[static_cast<std::size_t>(maps.cell_at[at_j])].key);
        if (slot < 0 || (fine_home.mask >> slot & 1U) == 0) {
            return;
        }
        const std::int32_t local = fine_home.local + (static_cast<std::int32_t>(at_i) - home.begin);
        kept.push_back({p, local, slot});
        ++count[static_cast<std::size_t>(local) + 1];
    });
    found = {};

    // By home point (a counting sort over the fine home points), then
    // each home point's few pairs by j.
    in_blocks(count.size() - 1, meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first + 1; k <= last; ++k) {
            count[k] += count[k - 1];
        }
    });
    std::vector<Kept> by_home = filled<Kept>(kept.size(), meter);
    {
        std::vector<std::int32_t> next = copied(count, count.size() - 1, meter);
        in_blocks(kept.size(), meter, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                const auto local = static_cast<std::size_t>(kept[k].local);
                by_home[static_cast<std::size_t>(next[local]++)] = kept[k];
            }
        });
    }
    kept = {};
    by_j_within(by_home, home_points, meter, [&](std::size_t k) { return count[k]; });

    // Home by home, by offset, keeping the order within an offset.
    out.sorted = filled<NeighborPair>(by_home.size(), meter);
    out.starts.assign(plan.homes.size() * 27 + 1, 0);
    for (std::size_t b = 0; b < plan.homes.size(); ++b) {
        const Cell& cell = cells[plan.homes[b].cell];
        const auto first =
            static_cast<std::size_t>(count[static_cast<std::size_t>(plan.homes[b].local)]);
        const auto last = static_cast<std::size_t>(
            count[static_cast<std::size_t>(plan.homes[b].local + (cell.end - cell.begin))]);
        meter.add(last - first + 27);
        std::size_t per_slot[28] = {};
        for (std::size_t k = first; k < last; ++k) {
            ++per_slot[static_cast<std::size_t>(by_home[k].slot) + 1];
        }
        std::size_t next[27];
        for (std::size_t s = 0; s < 27; ++s) {
            per_slot[s + 1] += per_slot[s];
            out.starts[b * 27 + s] = first + per_slot[s];
            next[s] = first + per_slot[s];
        }
        out.starts[b * 27 + 27] = last;
        for (std::size_t k = first; k < last; ++k) {
            out.sorted[next[static_cast<std::size_t>(by_home[k].slot)]++] = by_home[k].pair;
        }
    }
    return out;
}

} // namespace

} // namespace zelnar
