// How a home cell of the sparse layout finds its 26 neighbours: the
// occupied cells sorted by key, swept with one pointer per neighbouring
// column (column_sweep.hpp), and, near the ends of the 32-bit range, the
// neighbours across the wrap (INT32_MAX + 1 is INT32_MIN), which the sweep,
// comparing keys without wrapping, cannot see: those are looked up directly.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Two's-complement wrap without signed overflow.
std::int32_t wrap_add(std::int32_t a, int offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                     static_cast<std::uint32_t>(offset));
}

// Whether a cell key has a saturated component (NaN or out of range).
bool saturated_key(const CellKey& k) {
    return k.x == int32_min || k.y == int32_min || k.z == int32_min;
}

using Cell = KeyedCell<CellKey>;

// Whether a component lies at or next to an end of the 32-bit range, where
// saturated cells and neighbours across the wrap live.
bool near_end(const CellKey& k) {
    const auto near = [](std::int32_t v) {
        return v == int32_min || v == int32_min + 1 || v == int32_max;
    };
    return near(k.x) || near(k.y) || near(k.z);
}

// The key of the slot-th neighbour of k (slots in offset order, z fastest).
CellKey neighbour_key(const CellKey& k, int slot) {
    return {wrap_add(k.x, slot / 9 - 1), wrap_add(k.y, slot / 3 % 3 - 1),
            wrap_add(k.z, slot % 3 - 1)};
}

// A home cell's neighbours, as runs of sorted points.
struct Neighbourhood {
    Runs<27> cells{};      // per offset, in offset order
    Runs<9> columns{};     // per column (ox, oy), its up to three cells as one run
    bool near_end = false; // see near_end(CellKey)
    // Whether a neighbour across the wrap was looked for (the column runs
    // then do not cover it).
    bool wraps = false;
};

class SparseNeighbourhoods {
  public:
    SparseNeighbourhoods(const std::vector<Cell>& cells, WorkMeter& meter)
        : cells_(cells), sweep_(cells) {
        in_blocks(cells.size(), meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const CellKey& key = cells[c].key;
                const std::int32_t v[3] = {key.x, key.y, key.z};
                for (int a = 0; a < 3; ++a) {
                    at_low_[a] = at_low_[a] || v[a] == int32_min;
                    at_high_[a] = at_high_[a] || v[a] == int32_max;
                }
            }
        });
    }

    // The neighbourhood of `home`; homes must come in ascending key order.
    Neighbourhood find(const Cell& home) {
        Neighbourhood out;
        const CellKey& k = home.key;
        sweep_.find(k, out.cells, out.columns);
        out.near_end = near_end(k);
        if (!out.near_end) {
            return out;
        }
        // Per axis, only where a cell lies at the other end of the range can
        // a neighbour lie across the wrap.
        const std::int32_t v[3] = {k.x, k.y, k.z};
        for (int a = 0; a < 3; ++a) {
            out.wraps = out.wraps || (v[a] == int32_min && at_high_[a]) ||
                        (v[a] == int32_max && at_low_[a]);
        }
        for (int slot = 0; out.wraps && slot < 27; ++slot) {
            const int o[3] = {slot / 9 - 1, slot / 3 % 3 - 1, slot % 3 - 1};
            bool across = false;
            for (int a = 0; a < 3; ++a) {
                across = across || (v[a] == int32_min && o[a] == -1 && at_high_[a]) ||
                         (v[a] == int32_max && o[a] == 1 && at_low_[a]);
            }
            if (!across) {
                continue;
            }
            const CellKey target = neighbour_key(k, slot);
            const auto cell =
                std::lower_bound(cells_.begin(), cells_.end(), target,
                                 [](const Cell& c, const CellKey& t) { return c.key < t; });
            if (cell != cells_.end() && cell->key == target) {
                out.cells.begin[slot] = cell->begin;
                out.cells.end[slot] = cell->end;
            }
        }
        return out;
    }

  private:
    const std::vector<Cell>& cells_;
    ColumnSweep<CellKey> sweep_;
    bool at_low_[3] = {false, false, false};
    bool at_high_[3] = {false, false, false};
};

} // namespace

} // namespace zelnar
