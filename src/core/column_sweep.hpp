// How the sparse layouts find a home cell's neighbours: the occupied cells
// sorted by key, and one pointer per neighbouring column (ox, oy) that only
// moves forward, because the home cells are visited in ascending key order.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pair_scan.hpp"

namespace zelnar {

namespace {

// An occupied cell and its run of sorted points.
template <class Key> struct KeyedCell {
    Key key;
    std::int32_t begin;
    std::int32_t end;
};

template <class Key> class ColumnSweep {
  public:
    explicit ColumnSweep(const std::vector<KeyedCell<Key>>& cells) : cells_(cells) {}

    // The cells among the 27 around `home` (keys compared as 64-bit
    // integers, so nothing wraps): found.begin[s] .. found.end[s] for the
    // s-th offset in offset order (z fastest), and runs.begin[c] ..
    // runs.end[c] for the column c = (ox, oy), whose up to three cells lie
    // next to each other. Both come zeroed; home keys must not descend from
    // one call to the next.
    void find(const Key& home, Runs<27>& found, Runs<9>& runs) {
        const auto x = static_cast<std::int64_t>(home.x);
        const auto y = static_cast<std::int64_t>(home.y);
        const auto z = static_cast<std::int64_t>(home.z);
        std::size_t c = 0;
        for (std::int64_t ox = -1; ox <= 1; ++ox) {
            for (std::int64_t oy = -1; oy <= 1; ++oy, ++c) {
                std::size_t& at = column_[c];
                while (at < cells_.size() && below(cells_[at].key, x + ox, y + oy, z - 1)) {
                    ++at;
                }
                std::size_t last = at;
                for (; last < cells_.size(); ++last) {
                    const Key& key = cells_[last].key;
                    if (key.x != x + ox || key.y != y + oy || key.z > z + 1) {
                        break;
                    }
                    const auto slot = 3 * c + static_cast<std::size_t>(key.z - (z - 1));
                    found.begin[slot] = cells_[last].begin;
                    found.end[slot] = cells_[last].end;
                }
                if (last != at) {
                    runs.begin[c] = cells_[at].begin;
                    runs.end[c] = cells_[last - 1].end;
                }
            }
        }
    }

  private:
    // key < (x, y, z), lexicographically.
    static bool below(const Key& key, std::int64_t x, std::int64_t y, std::int64_t z) {
        if (key.x != x) {
            return key.x < x;
        }
        if (key.y != y) {
            return key.y < y;
        }
        return key.z < z;
    }

    const std::vector<KeyedCell<Key>>& cells_;
    std::array<std::size_t, 9> column_{};
};

// The home cells against their neighbours found by a ColumnSweep over
// `others`, through the scan: a single home point against its nine column
// runs, several against the 27 cells.
template <class Key, class Scan>
void sweep_cells(const std::vector<KeyedCell<Key>>& homes,
                 const std::vector<KeyedCell<Key>>& others, Scan& scan) {
    ColumnSweep<Key> sweep(others);
    for (const KeyedCell<Key>& home : homes) {
        scan.set_home(home.begin, home.end);
        Runs<27> found{};
        Runs<9> runs{};
        sweep.find(home.key, found, runs);
        if (home.end - home.begin == 1) {
            scan.single_home_with_runs(runs);
        } else {
            scan.home_cell_with_cells(found);
        }
    }
}

} // namespace

} // namespace zelnar
