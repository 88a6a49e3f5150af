// Cells that hold points from far apart. A cell index that leaves the signed
// 32-bit range saturates to INT32_MIN, so one cell with an INT32_MIN
// component can hold points that lie anywhere along that axis (a cutoff far
// below the coordinates' magnitude, a cloud far from the origin). Comparing
// every point of such a cell with every point of it, or of a neighbour, would
// be quadratic; here their points are binned again, into a finer grid that
// never saturates (fine_grid.hpp), and only points in neighbouring fine cells
// are compared. The pairs found are the ones the plain comparison would find,
// and they are handed on in the same order.
//
// Home cells go through the fine grid where one of the two cells of a
// neighbouring pair is saturated and the points of all such neighbours are
// more than a few, or comparing the home's points with them would cost more
// than binning (fine_mask); the other neighbours of such a home keep the
// plain scan. One fine grid serves the whole call: the home cells that use
// it are found in one sweep over the cells, before the first of them is
// scanned, and every point of them and of the cells next to them is binned
// into it once. The pairs of those offsets are then sorted into the order of
// the plain scan by counting sorts over the home points, and each home cell
// hands on its own when the scan reaches it.
//
// Cost: every point enters the fine grid at most once; a home that compares
// directly compares each of its points with at most 48 others. So the
// work is at most a constant times (n + candidates + pairs), the candidates
// being the pairs of points in neighbouring fine cells (or, for the plain
// scan, neighbouring cells), whatever the cloud's shape: binning and the
// sort of the fine keys cost a bounded number of passes per point (radix
// digits of the packed keys); the fine scan costs its candidates; putting
// the pairs into scan order costs a constant per pair, per home point and
// per home cell (27 offsets). The price is memory: the fine grid's pairs
// are held until their home cells are scanned.
//
// With an infinite cutoff nothing is binned again: every finite pair passes
// then (infinite_cutoff.hpp pairs the cells of infinite points).
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/compact_box.hpp"
#include "core/fine_grid.hpp"
#include "core/fine_pair_order.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_scan.hpp"
#include "core/radix_sort.hpp"
#include "core/sparse_neighbourhood.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

template <class Scan> class SaturatedCells {
  public:
    SaturatedCells(const std::vector<Cell>& cells, const SortedPoints& points, double cutoff,
                   WorkMeter& meter)
        : cells_(cells), points_(points), cutoff_(cutoff), grid_(cutoff), meter_(meter),
          ahead_(cells, meter) {}

    bool infinite_cutoff() const { return std::isinf(cutoff_); }

    // The offsets (bit s for the s-th) whose pairs with the home cell `home`
    // (of `homes` points, its neighbourhood `cells`) go through the fine
    // grid: none unless the cutoff is finite and comparing the home's points
    // with those of every neighbour where one of the two cells is saturated
    // would cost more than binning them again; then all such neighbours.
    std::uint32_t fine_mask(const CellKey& home, std::int32_t homes, const Runs<27>& cells) const {
        if (!std::isfinite(cutoff_)) {
            return 0;
        }
        const bool home_saturated = saturated_key(home);
        std::uint32_t mask = 0;
        std::int64_t others = 0;
        for (int s = 0; s < 27; ++s) {
            const std::int32_t count = cells.end[s] - cells.begin[s];
            if (count > 0 && (home_saturated || saturated_key(neighbour_key(home, s)))) {
                mask |= std::uint32_t{1} << s;
                others += count;
            }
        }
        // Every point is binned at most once whatever uses it, so a home
        // goes through the fine grid wherever its neighbours are many; a
        // few neighbours are compared with directly, and so are a few home
        // points with a neighbourhood barely larger.
        const bool fine = others > 2 * comparisons_per_point ||
                          std::int64_t{homes} * others > comparisons_per_point * (homes + others);
        return fine ? mask : 0;
    }

    // The home cell cells[h], made the scan's home, against its
    // neighbourhood in offset order: the offsets in `mask` (from fine_mask)
    // through the fine grid, the others through the plain scan.
    void scan_home(Scan& scan, std::size_t h, std::uint32_t mask, const Runs<27>& cells) {
        if (slot_.empty()) {
            plan_and_find();
        }
        const auto home = static_cast<std::size_t>(slot_[h]);
        Runs<27> plain{};
        for (int s = 0; s < 27; ++s) {
            if ((mask >> s & 1U) == 0) {
                plain.begin[s] = cells.begin[s];
                plain.end[s] = cells.end[s];
                continue;
            }
            // The plain cells so far come first, in offset order.
            scan.home_cell_with_cells(plain);
            plain = {};
            const std::size_t first = starts_[home * 27 + static_cast<std::size_t>(s)];
            const std::size_t last = starts_[home * 27 + static_cast<std::size_t>(s) + 1];
            scan.emit(std::span<const NeighborPair>(sorted_.data() + first, last - first));
        }
        scan.home_cell_with_cells(plain);
    }

  private:
    // Comparing a home point with this many points costs about as much as
    // binning a point into the fine grid and scanning its fine neighbours.
    static constexpr std::int64_t comparisons_per_point = 24;

    using FineCell = KeyedCell<FineKey>;

    // A point's role in the fine grid: among the neighbours only, among both the
    // homes and the neighbours, among the homes only. Within a fine cell the
    // points come in this order, so that over a single copy of the points
    // the cell's neighbours (the first two roles) and its homes (the last
    // two) each form a run.
    static constexpr std::uint8_t other_only = 0;
    static constexpr std::uint8_t both_roles = 1;
    static constexpr std::uint8_t home_only = 2;

    struct Entry {
        FineKey key;
        std::int32_t at; // position among the sorted points
        std::uint8_t role;
    };

    // An entry whose key, taken relative to the grid's smallest fine key on
    // each axis, is packed with the role below it into one or two words
    // (bit fields z, then y, then x above the role; the last word most
    // significant): sorted in fewer digits and bytes than the entry itself.
    // Digits of the packed keys' radix sort: narrow enough that the moving
    // passes write to few places at once (measured faster than 16 bits).
    static constexpr int digit_bits = 16;

    template <int Words> struct Packed {
        std::array<std::uint64_t, Words> key;
        std::int32_t at;
    };

    template <int Words>
    static void put_bits(std::array<std::uint64_t, Words>& key, std::uint64_t v, int shift) {
        if (v == 0) {
            return; // also a field of no bits, which may start past the last word
        }
        const auto word = static_cast<std::size_t>(shift / 64);
        const int bit = shift % 64;
        key[word] |= v << bit;
        if (bit != 0 && word + 1 < Words) {
            key[word + 1] |= v >> (64 - bit);
        }
    }

    template <int Words>
    static std::uint64_t get_bits(const std::array<std::uint64_t, Words>& key, int shift,
                                  int width) {
        const auto word = static_cast<std::size_t>(shift / 64);
        const int bit = shift % 64;
        if (width == 0 || word >= Words) {
            return 0;
        }
        std::uint64_t v = key[word] >> bit;
        if (bit != 0 && word + 1 < Words) {
            v |= key[word + 1] << (64 - bit);
        }
        return width >= 64 ? v : v & ((std::uint64_t{1} << width) - 1);
    }

    struct FineHome {
        std::size_t cell;
        std::uint32_t mask;
        std::int32_t local; // the first of its points' places among the fine homes
    };

    // A pair found in the fine grid that is kept: its home's place
    // and the offset of the other point's cell.
    struct Kept {
        NeighborPair pair;
        std::int32_t local;
        std::int32_t slot;
    };

    std::int32_t index_at(std::size_t at) const {
        return static_cast<std::int32_t>(points_.j_word[at] >> j_shift);
    }

    // Per sorted point, its cell; per point index, its sorted position:
    // made where the fine grid's pairs need them (its homes are several cells)
    // finds its pairs.
    void prepare_point_maps() {
        if (!cell_at_.empty()) {
            return;
        }
        cell_at_ = filled<std::int32_t>(points_.size(), meter_);
        std::int32_t top = 0;
        std::size_t c = 0;
        in_blocks(points_.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t at = first; at < last; ++at) {
                while (static_cast<std::size_t>(cells_[c].end) <= at) {
                    ++c;
                }
                cell_at_[at] = static_cast<std::int32_t>(c);
                top = std::max(top, index_at(at));
            }
        });
        at_of_index_ = filled<std::int32_t>(static_cast<std::size_t>(top) + 1, meter_);
        in_blocks(points_.size(), meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t at = first; at < last; ++at) {
                at_of_index_[static_cast<std::size_t>(index_at(at))] =
                    static_cast<std::int32_t>(at);
            }
        });
    }

    // The cell whose run of sorted points starts at `begin`.
    std::size_t cell_starting_at(std::int32_t begin) const {
        const auto cell =
            std::lower_bound(cells_.begin(), cells_.end(), begin,
                             [](const Cell& c, std::int32_t at) { return c.begin < at; });
        return static_cast<std::size_t>(cell - cells_.begin());
    }

    // Every home cell that goes through the fine grid, with the cells next
    // to it, and the pairs of their fine-grid offsets, sorted into scan
    // order: one fine grid for the whole call, so that no point is binned
    // twice.
    void plan_and_find() {
        slot_ = filled<std::int32_t>(cells_.size(), meter_, -1);
        other_ = filled<std::uint8_t>(cells_.size(), meter_, 0);
        std::int32_t home_points = 0;
        for (std::size_t c = 0; c < cells_.size(); ++c) {
            meter_.add(1);
            const Cell& cell = cells_[c];
            if (!near_end(cell.key)) {
                continue;
            }
            const Neighbourhood hood = ahead_.find(cell);
            const std::uint32_t mask = fine_mask(cell.key, cell.end - cell.begin, hood.cells);
            if (mask == 0) {
                continue;
            }
            slot_[c] = static_cast<std::int32_t>(homes_.size());
            homes_.push_back({c, mask, home_points});
            home_points += cell.end - cell.begin;
            for (int s = 0; s < 27; ++s) {
                if ((mask >> s & 1U) != 0) {
                    const std::size_t other = cell_starting_at(hood.cells.begin[s]);
                    if (other_[other] == 0) {
                        other_[other] = 1;
                        others_.push_back(other);
                    }
                }
            }
        }
        find_pairs(home_points);
    }

    // The fine grid's cells, each with the role of its points.
    std::vector<std::pair<std::size_t, std::uint8_t>> grid_cells() const {
        std::vector<std::pair<std::size_t, std::uint8_t>> out;
        out.reserve(others_.size() + homes_.size());
        for (const std::size_t c : others_) {
            out.emplace_back(c, slot_[c] >= 0 ? both_roles : other_only);
        }
        for (const FineHome& home : homes_) {
            if (other_[home.cell] == 0) {
                out.emplace_back(home.cell, home_only);
            }
        }
        return out;
    }

    // Calls f(at, role) for every point of the fine grid's cells.
    template <class F>
    void for_each_point(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells, F f) {
        for (const auto& [c, role] : cells) {
            const Cell& cell = cells_[c];
            in_blocks(static_cast<std::size_t>(cell.end - cell.begin), meter_,
                      [&](std::size_t first, std::size_t last) {
                          for (std::size_t k = first; k < last; ++k) {
                              f(static_cast<std::size_t>(cell.begin) + k, role);
                          }
                      });
        }
    }

    FineKey fine_key(std::size_t at) const {
        return {grid_.index(points_.x[at], 0), grid_.index(points_.y[at], 1),
                grid_.index(points_.z[at], 2)};
    }

    // Hands every pair of the fine grid to `collect`: a home point
    // and a point in the same or a neighbouring fine cell that pass the
    // distance test. Where every point is both a home and a neighbour (a
    // cell that meets only itself, cells that meet only each other) and the
    // fine keys span a compact box, the points are binned into that box as a
    // compact cloud is; otherwise they are sorted by fine key and swept.
    void scan_grid(const PairSink& collect) {
        const std::vector<std::pair<std::size_t, std::uint8_t>> cells = grid_cells();
        bool one_list = true;
        for (const auto& [c, role] : cells) {
            one_list = one_list && role == both_roles;
        }
        std::size_t count = 0;
        double low_x = points_.x[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double low_y = points_.y[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double low_z = points_.z[static_cast<std::size_t>(cells_[cells.front().first].begin)];
        double high_x = low_x;
        double high_y = low_y;
        double high_z = low_z;
        for_each_point(cells, [&](std::size_t at, std::uint8_t) {
            ++count;
            low_x = std::min(low_x, points_.x[at]);
            low_y = std::min(low_y, points_.y[at]);
            low_z = std::min(low_z, points_.z[at]);
            high_x = std::max(high_x, points_.x[at]);
            high_y = std::max(high_y, points_.y[at]);
            high_z = std::max(high_z, points_.z[at]);
        });
        count_work(&WorkCounts::fine_points, count);
        const std::size_t centre = static_cast<std::size_t>(cells_[homes_.front().cell].begin);
        grid_.centre_on({points_.x[centre], points_.y[centre], points_.z[centre]});
        // A fine index grows with its coordinate: the smallest and largest
        // coordinates give the span of the keys.
        const FineKey low = {grid_.index(low_x, 0), grid_.index(low_y, 1), grid_.index(low_z, 2)};
        const FineKey high = {grid_.index(high_x, 0), grid_.index(high_y, 1),
                              grid_.index(high_z, 2)};
        const auto span = [](std::int64_t from, std::int64_t to) {
            return std::bit_width(static_cast<std::uint64_t>(to) -
                                  static_cast<std::uint64_t>(from));
        };
        const int bx = span(low.x, high.x);
        const int by = span(low.y, high.y);
        const int bz = span(low.z, high.z);
        // The box of the fine keys, padded by a layer on every side.
        const auto extent = [](std::int64_t from, std::int64_t to) {
            return static_cast<double>(static_cast<std::uint64_t>(to) -
                                       static_cast<std::uint64_t>(from)) +
                   3.0;
        };
        if (one_list &&
            few_slots_per_point(
                extent(low.x, high.x) * extent(low.y, high.y) * extent(low.z, high.z), count)) {
            scan_compact(cells, count, low, collect);
            return;
        }
        std::vector<FineCell> home_cells;
        std::vector<FineCell> other_cells;
        fine_ = sorted_points(count, meter_);
        home_cells.reserve(count);
        other_cells.reserve(one_list ? 0 : count);
        // The role takes two bits below the key where it varies.
        const int role_bits = one_list ? 0 : 2;
        const Fields fields = {role_bits, bx, by, bz};
        if (bx + by + bz + role_bits <= 64) {
            sort_packed<1>(cells, count, low, fields, one_list, home_cells, other_cells);
        } else if (bx + by + bz + role_bits <= 128) {
            sort_packed<2>(cells, count, low, fields, one_list, home_cells, other_cells);
        } else {
            sort_entries(cells, count, one_list, home_cells, other_cells);
        }
        {
            // Runs of the fine layout are ordered by role, not by index.
            Scan scan(fine_, cutoff_, collect, meter_, false);
            sweep_cells(home_cells, one_list ? home_cells : other_cells, scan);
            scan.finish();
        }
        fine_ = {};
    }

    // scan_grid for fine keys within a compact box (relative to `low`).
    void scan_compact(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells,
                      std::size_t count, const FineKey& low, const PairSink& collect) {
        CellBox box;
        std::vector<std::int32_t> at;
        std::vector<std::int32_t> order;
        {
            std::vector<CellKey> keys;
            keys.reserve(count);
            at.reserve(count);
            for_each_point(cells, [&](std::size_t a, std::uint8_t) {
                const FineKey k = fine_key(a);
                keys.push_back({static_cast<std::int32_t>(k.x - low.x),
                                static_cast<std::int32_t>(k.y - low.y),
                                static_cast<std::int32_t>(k.z - low.z)});
                at.push_back(static_cast<std::int32_t>(a));
            });
            fits_compact_box(KeyBounds(keys, meter_), count, box, meter_);
            order = sort_into_cells(
                keys, box.start, [&box](const CellKey& k) { return box.slot(k); }, meter_);
        }
        fine_ = sorted_points(count, meter_);
        gather_fine(count, [&](std::size_t s) { return at[static_cast<std::size_t>(order[s])]; });
        at = {};
        order = {};
        {
            Scan scan(fine_, cutoff_, collect, meter_, false);
            scan_box(box, scan, meter_);
            scan.finish();
        }
        fine_ = {};
    }

    // fine_[s] = points_[at_of(s)] for s < count, gathered ahead of use.
    template <class At> void gather_fine(std::size_t count, At at_of) {
        constexpr std::size_t ahead = 16;
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s) {
                if (s + ahead < count) {
                    const auto later = static_cast<std::size_t>(at_of(s + ahead));
                    __builtin_prefetch(&points_.x[later]);
                    __builtin_prefetch(&points_.y[later]);
                    __builtin_prefetch(&points_.z[later]);
                    __builtin_prefetch(&points_.j_word[later]);
                }
                const auto at = static_cast<std::size_t>(at_of(s));
                fine_.x[s] = points_.x[at];
                fine_.y[s] = points_.y[at];
                fine_.z[s] = points_.z[at];
                fine_.j_word[s] = points_.j_word[at];
            }
        });
    }

    // scan_grid's sort for keys too wide to pack into two words.
    void sort_entries(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells,
                      std::size_t count, bool one_list, std::vector<FineCell>& home_cells,
                      std::vector<FineCell>& other_cells) {
        std::vector<Entry> entries;
        entries.reserve(count);
        for_each_point(cells, [&](std::size_t at, std::uint8_t role) {
            entries.push_back({fine_key(at), static_cast<std::int32_t>(at), role});
        });
        const auto digit = [](const Entry& e, int d) {
            if (d == 0) {
                return static_cast<std::size_t>(e.role);
            }
            const int k = d - 1;
            const std::int64_t v = k < 4 ? e.key.z : k < 8 ? e.key.y : e.key.x;
            const std::uint64_t biased = static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
            return static_cast<std::size_t>((biased >> (16 * (k % 4))) & 0xffffU);
        };
        const auto less = [](const Entry& a, const Entry& b) {
            if (a.key != b.key) {
                return a.key < b.key;
            }
            return a.role != b.role ? a.role < b.role : a.at < b.at;
        };
        sort_by_digits<13>(entries, digit, less, meter_);
        place(
            entries.size(),
            [&](std::size_t a, std::size_t b) { return entries[a].key == entries[b].key; },
            [&](std::size_t k) { return entries[k].key; },
            [&](std::size_t k) { return entries[k].at; },
            [&](std::size_t k) { return entries[k].role; }, one_list, home_cells, other_cells);
    }

    // Where the fields of a packed key lie: the role's bits, then z, y and x.
    struct Fields {
        int role, x, y, z;
    };

    // sort_and_place for keys that pack into `Words` words.
    template <int Words>
    void sort_packed(const std::vector<std::pair<std::size_t, std::uint8_t>>& cells,
                     std::size_t count, const FineKey& low, const Fields& bits, bool one_list,
                     std::vector<FineCell>& home_cells, std::vector<FineCell>& other_cells) {
        const int z_at = bits.role;
        const int y_at = z_at + bits.z;
        const int x_at = y_at + bits.y;
        // Relative keys keep the order and the neighbour relation.
        std::vector<Packed<Words>> packed;
        packed.reserve(count);
        for_each_point(cells, [&](std::size_t at, std::uint8_t role) {
            const FineKey k = fine_key(at);
            std::array<std::uint64_t, Words> key{};
            put_bits<Words>(key, one_list ? 0 : role, 0);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.z - low.z), z_at);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.y - low.y), y_at);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.x - low.x), x_at);
            packed.push_back({key, static_cast<std::int32_t>(at)});
        });
        const auto digit = [](const Packed<Words>& p, int d) {
            return static_cast<std::size_t>(get_bits<Words>(p.key, digit_bits * d, digit_bits));
        };
        const auto less = [](const Packed<Words>& a, const Packed<Words>& b) {
            for (std::size_t w = Words; w-- > 0;) {
                if (a.key[w] != b.key[w]) {
                    return a.key[w] < b.key[w];
                }
            }
            return a.at < b.at;
        };
        sort_by_digits<(64 * Words + digit_bits - 1) / digit_bits, digit_bits>(packed, digit, less,
                                                                               meter_);
        place(
            packed.size(),
            [&](std::size_t a, std::size_t b) {
                // Equal but for the role.
                const auto& ka = packed[a].key;
                const auto& kb = packed[b].key;
                for (std::size_t w = 1; w < Words; ++w) {
                    if (ka[w] != kb[w]) {
                        return false;
                    }
                }
                return (ka[0] ^ kb[0]) >> z_at == 0;
            },
            [&](std::size_t k) {
                const auto& key = packed[k].key;
                return FineKey{static_cast<std::int64_t>(get_bits<Words>(key, x_at, bits.x)),
                               static_cast<std::int64_t>(get_bits<Words>(key, y_at, bits.y)),
                               static_cast<std::int64_t>(get_bits<Words>(key, z_at, bits.z))};
            },
            [&](std::size_t k) { return packed[k].at; },
            [&](std::size_t k) {
                return one_list ? both_roles : static_cast<std::uint8_t>(packed[k].key[0] & 3U);
            },
            one_list, home_cells, other_cells);
    }

    // The sorted entries' points into the fine layout: same(a, b) tells
    // whether entries a and b share a fine cell, key(k) gives entry k's.
    template <class Same, class Key, class At, class Role>
    void place(std::size_t count, Same same, Key key, At at_of, Role role_of, bool one_list,
               std::vector<FineCell>& home_cells, std::vector<FineCell>& other_cells) {
        gather_fine(count, at_of);
        std::size_t begin = 0;
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                if (k + 1 < count && same(k, k + 1)) {
                    continue;
                }
                if (one_list) {
                    home_cells.push_back({key(k), static_cast<std::int32_t>(begin),
                                          static_cast<std::int32_t>(k + 1)});
                    begin = k + 1;
                    continue;
                }
                // The fine cell [begin, k + 1): neighbours first, homes last.
                std::size_t homes_from = begin;
                while (homes_from <= k && role_of(homes_from) == other_only) {
                    ++homes_from;
                }
                std::size_t others_to = homes_from;
                while (others_to <= k && role_of(others_to) == both_roles) {
                    ++others_to;
                }
                const FineKey cell = key(k);
                if (others_to > begin) {
                    other_cells.push_back({cell, static_cast<std::int32_t>(begin),
                                           static_cast<std::int32_t>(others_to)});
                }
                if (k + 1 > homes_from) {
                    home_cells.push_back({cell, static_cast<std::int32_t>(homes_from),
                                          static_cast<std::int32_t>(k + 1)});
                }
                begin = k + 1;
            }
        });
    }

    // The pairs of a fine grid whose one home cell meeting only itself (a
    // crowded cell alone in its neighbourhood, such as a whole cloud far from
    // the origin) into sorted_: every pair found is kept, all under the cell
    // itself, and they are ordered by i (a counting sort over the cell's
    // index range, where that is at most a few times its points), then j.
    // Returns false, doing nothing, for any other grid.
    bool order_one_cell(const PairBlocks& found) {
        constexpr std::uint32_t self = std::uint32_t{1} << 13;
        if (homes_.size() != 1 || homes_.front().mask != self || others_.size() != 1 ||
            others_.front() != homes_.front().cell) {
            return false;
        }
        const Cell& cell = cells_[homes_.front().cell];
        std::int32_t low = index_at(static_cast<std::size_t>(cell.begin));
        std::int32_t high = low;
        found.for_each(meter_, [&](const NeighborPair& p) {
            low = std::min(low, p.i);
            high = std::max(high, p.i);
        });
        const auto range = static_cast<std::size_t>(high - low) + 1;
        if (range > 4 * static_cast<std::size_t>(cell.end - cell.begin) + 4096) {
            return false;
        }
        std::vector<std::int32_t> start = filled<std::int32_t>(range + 1, meter_);
        found.for_each(meter_, [&](const NeighborPair& p) {
            ++start[static_cast<std::size_t>(p.i - low) + 1];
        });
        in_blocks(range, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first + 1; k <= last; ++k) {
                start[k] += start[k - 1];
            }
        });
        sorted_ = filled<NeighborPair>(found.size(), meter_);
        {
            std::vector<std::int32_t> next = copied(start, range, meter_);
            found.for_each(meter_, [&](const NeighborPair& p) {
                sorted_[static_cast<std::size_t>(next[static_cast<std::size_t>(p.i - low)]++)] = p;
            });
        }
        by_j_within(sorted_, range, meter_, [&](std::size_t k) { return start[k]; });
        starts_.assign(28, 0);
        for (std::size_t s = 14; s < 28; ++s) {
            starts_[s] = found.size();
        }
        return true;
    }

    // The pairs of the fine-grid offsets, into sorted_ in scan order
    // (home by home, offset by offset, by ascending i, then j), with
    // starts_ marking each home's offsets.
    void find_pairs(std::int32_t home_points) {
        PairBlocks found;
        const PairSink collect = [&found](std::span<const NeighborPair> pairs) {
            found.append(pairs);
        };
        scan_grid(collect);
        if (order_one_cell(found)) {
            return;
        }

        // Only the pairs of the offsets that go through the fine grid, each
        // with its home's place among the fine home points.
        prepare_point_maps();
        std::vector<Kept> kept;
        kept.reserve(found.size());
        auto count = filled<std::int32_t>(static_cast<std::size_t>(home_points) + 1, meter_);
        found.for_each(meter_, [&](const NeighborPair& p) {
            const auto at_i = static_cast<std::size_t>(at_of_index_[static_cast<std::size_t>(p.i)]);
            const auto at_j = static_cast<std::size_t>(at_of_index_[static_cast<std::size_t>(p.j)]);
            const auto home_cell = static_cast<std::size_t>(cell_at_[at_i]);
            const Cell& home = cells_[home_cell];
            const FineHome& fine_home = homes_[static_cast<std::size_t>(slot_[home_cell])];
            const int slot =
                offset_slot(home.key, cells_[static_cast<std::size_t>(cell_at_[at_j])].key);
            if (slot < 0 || (fine_home.mask >> slot & 1U) == 0) {
                return;
            }
            const std::int32_t local =
                fine_home.local + (static_cast<std::int32_t>(at_i) - home.begin);
            kept.push_back({p, local, slot});
            ++count[static_cast<std::size_t>(local) + 1];
        });
        found = {};

        // By home point (a counting sort over the fine home points), then
        // each home point's few pairs by j.
        in_blocks(count.size() - 1, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first + 1; k <= last; ++k) {
                count[k] += count[k - 1];
            }
        });
        std::vector<Kept> by_home = filled<Kept>(kept.size(), meter_);
        {
            std::vector<std::int32_t> next = copied(count, count.size() - 1, meter_);
            in_blocks(kept.size(), meter_, [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) {
                    const auto local = static_cast<std::size_t>(kept[k].local);
                    by_home[static_cast<std::size_t>(next[local]++)] = kept[k];
                }
            });
        }
        kept = {};
        by_j_within(by_home, static_cast<std::size_t>(home_points), meter_,
                    [&](std::size_t k) { return count[k]; });

        // Home by home, by offset, keeping the order within an offset.
        sorted_ = filled<NeighborPair>(by_home.size(), meter_);
        starts_.assign(homes_.size() * 27 + 1, 0);
        for (std::size_t b = 0; b < homes_.size(); ++b) {
            const Cell& cell = cells_[homes_[b].cell];
            const auto first =
                static_cast<std::size_t>(count[static_cast<std::size_t>(homes_[b].local)]);
            const auto last = static_cast<std::size_t>(
                count[static_cast<std::size_t>(homes_[b].local + (cell.end - cell.begin))]);
            meter_.add(last - first + 27);
            std::size_t per_slot[28] = {};
            for (std::size_t k = first; k < last; ++k) {
                ++per_slot[static_cast<std::size_t>(by_home[k].slot) + 1];
            }
            std::size_t next[27];
            for (std::size_t s = 0; s < 27; ++s) {
                per_slot[s + 1] += per_slot[s];
                starts_[b * 27 + s] = first + per_slot[s];
                next[s] = first + per_slot[s];
            }
            starts_[b * 27 + 27] = last;
            for (std::size_t k = first; k < last; ++k) {
                sorted_[next[static_cast<std::size_t>(by_home[k].slot)]++] = by_home[k].pair;
            }
        }
    }

    const std::vector<Cell>& cells_;
    const SortedPoints& points_;
    double cutoff_;
    FineGrid grid_;
    WorkMeter& meter_;
    // Finds the neighbourhoods of the fine home cells ahead of the scan.
    SparseNeighbourhoods ahead_;

    std::vector<std::int32_t> cell_at_;     // per sorted point, its cell
    std::vector<std::int32_t> at_of_index_; // per point index, its sorted position
    std::vector<std::int32_t> slot_;        // per cell, its place among the fine homes, or -1
    std::vector<std::uint8_t> other_;       // per cell, whether a fine home's neighbour
    std::vector<FineHome> homes_;
    std::vector<std::size_t> others_;
    SortedPoints fine_;
    std::vector<NeighborPair> sorted_;
    std::vector<std::size_t> starts_;
};

} // namespace

} // namespace zelnar
