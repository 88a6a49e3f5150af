// The points of the neighbour search's fine grid (saturated_cells.hpp)
// sorted by fine key into runs, one per fine cell and role, for the sweep
// over neighbouring fine cells (column_sweep.hpp). Keys are taken relative
// to the grid's smallest on each axis and packed with the role into one or
// two 64-bit words where they fit (their widths are the spans of the keys),
// else sorted whole; either way by radix sort, in a bounded number of
// passes per point.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/column_sweep.hpp"
#include "core/fine_grid.hpp"
#include "core/radix_sort.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

using FineCell = KeyedCell<FineKey>;

// A point's role in the fine grid: among the neighbours only, among both the
// homes and the neighbours, among the homes only. Within a fine cell the
// points come in this order, so that over a single copy of the points
// the cell's neighbours (the first two roles) and its homes (the last
// two) each form a run.
constexpr std::uint8_t other_only = 0;
constexpr std::uint8_t both_roles = 1;
constexpr std::uint8_t home_only = 2;

// The sorted points as runs: at[k] is the position among the search's
// sorted points of the k-th point in fine order; each fine cell's points
// that are homes form a run of home_cells, those that are neighbours a run
// of other_cells (one list, home_cells, where every point is both).
struct FineRuns {
    std::vector<std::int32_t> at;
    std::vector<FineCell> home_cells;
    std::vector<FineCell> other_cells;
};

// Sorts the `count` points that for_each_point(f) hands over as f(at, role),
// fine_key(at) giving each one's fine key, those keys within [low, high] on
// every axis; one_list: every point has both roles. Within a fine cell and
// role the points keep the order of rank_of(at), which must ascend in the
// order they are handed over unless sorted_by_comparison(count) (few points
// are sorted on the rank too). Where the caller knows it does (in_order),
// few points with keys of up to short_key_bits bits are sorted by digits
// as well.
template <class ForEach, class KeyOf, class RankOf> class FineSort {
  public:
    FineSort(std::size_t count, const FineKey& low, bool one_list, bool in_order,
             ForEach for_each_point, KeyOf fine_key, RankOf rank_of, WorkMeter& meter)
        : count_(count), low_(low), one_list_(one_list), in_order_(in_order),
          for_each_point_(for_each_point), fine_key_(fine_key), rank_of_(rank_of), meter_(meter) {}

    FineRuns sorted(const FineKey& high) {
        const auto span = [](std::int64_t from, std::int64_t to) {
            return static_cast<int>(
                std::bit_width(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)));
        };
        runs_.at = filled<std::int32_t>(count_, meter_);
        runs_.home_cells.reserve(count_);
        runs_.other_cells.reserve(one_list_ ? 0 : count_);
        // The role takes two bits below the key where it varies.
        const int role_bits = one_list_ ? 0 : 2;
        const Fields fields = {role_bits, span(low_.x, high.x), span(low_.y, high.y),
                               span(low_.z, high.z)};
        const int bits = fields.x + fields.y + fields.z + role_bits;
        if (bits <= 64) {
            sort_packed<1>(fields);
        } else if (bits <= 128) {
            sort_packed<2>(fields);
        } else {
            sort_entries();
        }
        return std::move(runs_);
    }

  private:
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

    std::uint64_t rank(std::int32_t at) const { return rank_of_(static_cast<std::size_t>(at)); }

    // The sort for keys too wide to pack into two words.
    void sort_entries() {
        std::vector<Entry> entries;
        entries.reserve(count_);
        for_each_point_([&](std::size_t at, std::uint8_t role) {
            entries.push_back({fine_key_(at), static_cast<std::int32_t>(at), role});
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
        const auto less = [this](const Entry& a, const Entry& b) {
            if (a.key != b.key) {
                return a.key < b.key;
            }
            return a.role != b.role ? a.role < b.role : rank(a.at) < rank(b.at);
        };
        sort_by_digits<13>(entries, digit, less, meter_);
        place(
            entries.size(),
            [&](std::size_t a, std::size_t b) { return entries[a].key == entries[b].key; },
            [&](std::size_t k) { return entries[k].key; },
            [&](std::size_t k) { return entries[k].at; },
            [&](std::size_t k) { return entries[k].role; });
    }

    // Where the fields of a packed key lie: the role's bits, then z, y and x.
    struct Fields {
        int role, x, y, z;
    };

    // The sort for keys that pack into `Words` words.
    template <int Words> void sort_packed(const Fields& bits) {
        const int z_at = bits.role;
        const int y_at = z_at + bits.z;
        const int x_at = y_at + bits.y;
        // Relative keys keep the order and the neighbour relation.
        std::vector<Packed<Words>> packed;
        packed.reserve(count_);
        for_each_point_([&](std::size_t at, std::uint8_t role) {
            const FineKey k = fine_key_(at);
            std::array<std::uint64_t, Words> key{};
            put_bits<Words>(key, one_list_ ? 0 : role, 0);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.z - low_.z), z_at);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.y - low_.y), y_at);
            put_bits<Words>(key, static_cast<std::uint64_t>(k.x - low_.x), x_at);
            packed.push_back({key, static_cast<std::int32_t>(at)});
        });
        const auto digit = [](const Packed<Words>& p, int d) {
            return static_cast<std::size_t>(get_bits<Words>(p.key, digit_bits * d, digit_bits));
        };
        const auto less = [this](const Packed<Words>& a, const Packed<Words>& b) {
            for (std::size_t w = Words; w-- > 0;) {
                if (a.key[w] != b.key[w]) {
                    return a.key[w] < b.key[w];
                }
            }
            return rank(a.at) < rank(b.at);
        };
        const int bits_used = x_at + bits.x;
        if (Words == 1 && in_order_ && sorted_by_comparison(count_) &&
            bits_used <= short_key_bits) {
            sort_by_low_digits<3, 11>(
                packed,
                [](const Packed<Words>& p, int d) {
                    return static_cast<std::size_t>(p.key[0] >> (11 * d) & 0x7ffU);
                },
                meter_);
        } else {
            sort_by_digits<(64 * Words + digit_bits - 1) / digit_bits, digit_bits>(packed, digit,
                                                                                   less, meter_);
        }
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
                return one_list_ ? both_roles : static_cast<std::uint8_t>(packed[k].key[0] & 3U);
            });
    }

    // The sorted entries' points into the fine layout: same(a, b) tells
    // whether entries a and b share a fine cell, key(k) gives entry k's.
    template <class Same, class Key, class At, class Role>
    void place(std::size_t count, Same same, Key key, At at_of, Role role_of) {
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                runs_.at[k] = at_of(k);
            }
        });
        std::size_t begin = 0;
        in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                if (k + 1 < count && same(k, k + 1)) {
                    continue;
                }
                if (one_list_) {
                    runs_.home_cells.push_back({key(k), static_cast<std::int32_t>(begin),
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
                    runs_.other_cells.push_back({cell, static_cast<std::int32_t>(begin),
                                                 static_cast<std::int32_t>(others_to)});
                }
                if (k + 1 > homes_from) {
                    runs_.home_cells.push_back({cell, static_cast<std::int32_t>(homes_from),
                                                static_cast<std::int32_t>(k + 1)});
                }
                begin = k + 1;
            }
        });
    }

    std::size_t count_;
    FineKey low_;
    bool one_list_;
    bool in_order_;
    ForEach for_each_point_;
    KeyOf fine_key_;
    RankOf rank_of_;
    WorkMeter& meter_;
    FineRuns runs_;
};

} // namespace

} // namespace zelnar
