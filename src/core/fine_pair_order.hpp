// The pairs found in the neighbour search's fine grid (saturated_cells.hpp)
// put into the order of the plain scan: only those of each home cell's fine
// offsets, grouped by home cell and offset, by ascending i, then j.
//
// Each pair is keyed as it arrives by its place in that order short of j
// (home, offset, home point), numbered so that a home of h points with f
// fine offsets owns f h consecutive keys, and goes, 16 bytes (the key where
// its i goes, j - i where its j goes), into the part for its key's top 12
// bits (parts of at least 1024 keys): at most 4096 lists, in chunks carved
// from a few large blocks (pair_arena.hpp), whose write streams stay in
// cache where a sort by home point straight away would send each pair to a
// random place in memory. Each part, a cache's worth for keys of up to 24
// bits (fine grids of up to some 16 million home points with one fine
// offset), is then gathered, sorted by the rest of its key, and each key's
// few pairs by j, through two buffers the size of the largest part, and
// written back into its chunks with its keys turned back into the home
// points' indices: the home cells' pairs are handed on piece by piece from
// the chunks. Where the rest of the key and j - i fit 16 bits together (a
// part of crowded cells that each meet only themselves, whose j lie close
// to i), the two are sorted by digits as one key. So each pair is written to
// memory once and read back once, besides copies within the cache. Time
// linear in the pairs, the fine home points and the fine home cells; memory
// 16 bytes a pair (held until its home cell is scanned), less than as much
// again in the chunks' unused ends, and the largest part twice.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/fine_plan.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/pair_arena.hpp"
#include "core/pair_scan.hpp"
#include "core/simd.hpp"
#include "core/sparse_neighbourhood.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// The number of bits set in v, in a few operations: std::popcount is a
// library call where the target has no instruction for it (the x86-64
// baseline has none), and collect counts whenever a pair's cells change.
int bits_set(std::uint32_t v) {
    v = v - ((v >> 1) & 0x55555555U);
    v = (v & 0x33333333U) + ((v >> 2) & 0x33333333U);
    return static_cast<int>((((v + (v >> 4)) & 0x0f0f0f0fU) * 0x01010101U) >> 24);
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

// The fine grid's pairs in scan order, in parts one after another, and per
// fine home 28 entries of starts: where the pairs of each of its offsets
// begin, then where they end, counted over all the parts.
struct OrderedPairs {
    PairArena arena; // where the parts lie
    std::vector<ChunkedPairs> parts;
    std::vector<std::size_t> part_end; // where each part ends
    std::vector<std::size_t> starts;

    // f(part, pairs, count) for the pairs [first, last), piece by piece.
    template <class F> void for_each_piece(std::size_t first, std::size_t last, F f) const {
        auto part = static_cast<std::size_t>(
            std::upper_bound(part_end.begin(), part_end.end(), first) - part_end.begin());
        for (; first < last; ++part) {
            const std::size_t begin = part_end[part] - parts[part].size();
            const std::size_t end = std::min(last, part_end[part]);
            if (end > first) {
                parts[part].for_each_piece(
                    first - begin, end - begin,
                    [&](NeighborPair* pairs, std::size_t count) { f(part, pairs, count); });
            }
            first = end;
        }
    }
};

// A pair's key while it is sorted, held where its i goes.
std::uint32_t key_of(const NeighborPair& p) {
    return std::bit_cast<std::uint32_t>(p.i);
}

// Function objects, not functions: std::sort and the digit sorts inline
// their calls, where they call a function through a pointer (a part of a
// thousand pairs is sorted by comparison, some ten thousand comparisons).
constexpr auto by_key = [](const NeighborPair& p) { return key_of(p); };

constexpr auto by_key_then_j = [](const NeighborPair& a, const NeighborPair& b) {
    return (std::uint64_t{key_of(a)} << 32 | static_cast<std::uint32_t>(a.j)) <
           (std::uint64_t{key_of(b)} << 32 | static_cast<std::uint32_t>(b.j));
};

// The run of n pairs at `run` (at most rank_limit, one key, no two with
// the same j) ordered by j: each goes to its rank, the number of j in the
// run below its own, counted without a branch. An insertion sort would
// branch on comparisons as random as the j, mispredicted about once a pair.
constexpr std::size_t rank_limit = 32;

void by_rank(NeighborPair* run, std::size_t n) {
    alignas(16) std::array<std::int32_t, rank_limit> js;
    std::array<NeighborPair, rank_limit> copy;
    for (std::size_t k = 0; k < n; ++k) {
        js[k] = run[k].j;
        copy[k] = run[k];
    }
    // Filled to a whole number of lanes with a j above any other.
    const std::size_t lanes = (n + 3) & ~std::size_t{3};
    for (std::size_t k = n; k < lanes; ++k) {
        js[k] = std::numeric_limits<std::int32_t>::max();
    }
    for (std::size_t a = 0; a < n; ++a) {
#if ZELNAR_SSE2
        const __m128i own = _mm_set1_epi32(js[a]);
        __m128i below = _mm_setzero_si128();
        for (std::size_t b = 0; b < lanes; b += 4) {
            const __m128i other = _mm_load_si128(reinterpret_cast<const __m128i*>(js.data() + b));
            below = _mm_sub_epi32(below, _mm_cmplt_epi32(other, own));
        }
        below = _mm_add_epi32(below, _mm_shuffle_epi32(below, 0x4e));
        below = _mm_add_epi32(below, _mm_shuffle_epi32(below, 0xb1));
        const auto rank = static_cast<std::size_t>(_mm_cvtsi128_si32(below));
#else
        std::size_t rank = 0;
        for (std::size_t b = 0; b < lanes; ++b) {
            rank += static_cast<std::size_t>(js[b] < js[a]);
        }
#endif
        run[rank] = copy[a];
    }
}

// Each run of one key among the n pairs at `pairs` (ordered by key) by j.
void by_j_within_keys(NeighborPair* pairs, std::size_t n, WorkMeter& meter) {
    for (NeighborPair* run = pairs; run < pairs + n;) {
        NeighborPair* end = run + 1;
        while (end < pairs + n && key_of(*end) == key_of(*run)) {
            ++end;
        }
        const auto length = static_cast<std::size_t>(end - run);
        if (length > rank_limit) {
            std::sort(run, end, by_key_then_j);
            meter.add(length * 4);
        } else if (length > 1) {
            by_rank(run, length);
        }
        run = end;
    }
    meter.add(n);
}

// Moves the n pairs at `in` to `out`, stably, by digit(pair), a value below
// counts.size() - 1, where `counts` comes zeroed: afterwards counts[v] is
// where the pairs of digit v end (and counts[v - 1], or 0, where they
// begin).
template <class Digit, class Counts>
void by_digit_into(const NeighborPair* in, NeighborPair* out, std::size_t n, Digit digit,
                   Counts& counts, WorkMeter& meter) {
    in_blocks(n, meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            ++counts[digit(in[k]) + 1];
        }
    });
    for (std::size_t v = 1; v < counts.size(); ++v) {
        counts[v] += counts[v - 1];
    }
    in_blocks(n, meter, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            out[counts[digit(in[k])]++] = in[k];
        }
    });
}

// The n pairs at `pairs`, whose keys, key(pair), are alike above their
// lowest `bits` bits (at most 16), ordered by key, stably, by the low half
// of those bits and then the high half (through `scratch`, as many places):
// at most 256 counts a pass, cheap to clear for a few hundred pairs.
template <class Key>
void by_two_digits(NeighborPair* pairs, NeighborPair* scratch, std::size_t n, int bits, Key key,
                   WorkMeter& meter) {
    const int low_bits = (bits + 1) / 2;
    std::array<std::size_t, 257> store{};
    for (const int shift : {0, low_bits}) {
        const int width = shift == 0 ? low_bits : bits - low_bits;
        const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
        const std::span<std::size_t> counts(store.data(), std::size_t{mask} + 2);
        std::fill(counts.begin(), counts.end(), 0);
        by_digit_into(
            shift == 0 ? pairs : scratch, shift == 0 ? scratch : pairs, n,
            [&key, shift, mask](const NeighborPair& p) { return key(p) >> shift & mask; }, counts,
            meter);
    }
}

// The fewest pairs of a part sorted by digits where their keys are short
// (sort_pairs, the joined sort of ordered()): fewer go by comparison, where
// clearing the counts would cost more.
constexpr std::size_t digit_sort_from = 64;

// The n pairs at `from`, whose keys are alike above their lowest `bits`
// bits, sorted by key, then j, in `from` or in `to` (as many places of
// another buffer): returns which, the other left in any order. Where at
// most 12 bits are left, a counting sort by them into `to`; above that
// (parts of fine grids of over 2^24 keys), a split by the top 12
// into `to`, each part then sorted the same way. Parts of under 1024 pairs
// are sorted in place where that beats clearing the counts for them: where
// more than 12 bits are left (4096 counts), or the pairs are fewer than an
// eighth of the counts (a fine grid of few home points has short keys,
// which its many pairs per part share). Then, from 64 pairs with at most 16
// bits (a part of many lone crowded cells: keys of 10 to 16 bits), half
// the bits at a time, each key's few pairs then by j; fewer pairs, or
// longer keys, by comparison.
NeighborPair* sort_pairs(NeighborPair* from, NeighborPair* to, std::size_t n, int bits,
                         WorkMeter& meter) {
    if (n < 1024 && (bits > 12 || n < (std::size_t{1} << bits) / 8)) {
        if (n >= digit_sort_from && bits <= 16) {
            by_two_digits(from, to, n, bits, by_key, meter);
            by_j_within_keys(from, n, meter);
            return from;
        }
        std::sort(from, from + n, by_key_then_j);
        meter.add(n * 8);
        return from;
    }
    const int shift = std::max(0, bits - 12);
    const std::uint32_t mask = (std::uint32_t{1} << (bits - shift)) - 1;
    const auto digit = [&](const NeighborPair& p) { return key_of(p) >> shift & mask; };
    std::vector<std::size_t> end(static_cast<std::size_t>(mask) + 2, 0);
    by_digit_into(from, to, n, digit, end, meter);
    if (shift == 0) {
        by_j_within_keys(to, n, meter);
        return to;
    }
    for (std::size_t v = 0; v <= mask; ++v) {
        const std::size_t begin = v == 0 ? 0 : end[v - 1];
        if (end[v] - begin > 1 &&
            sort_pairs(to + begin, from + begin, end[v] - begin, shift, meter) != to + begin) {
            std::copy(from + begin, from + end[v], to + begin);
        }
    }
    return to;
}

// The n pairs at `from`, each with its key below 2^key_bits and j - i below
// 2^j_bits (key_bits + j_bits at most 16), sorted by key, then j: by the
// digits of the two joined into one key, key << j_bits | (j - i), stably,
// in one pass of up to 8 bits or two of half the bits each, through `to`.
// Returns where they lie.
NeighborPair* by_joined_key(NeighborPair* from, NeighborPair* to, std::size_t n, int j_bits,
                            int key_bits, WorkMeter& meter) {
    const auto joined = [j_bits](const NeighborPair& p) {
        return key_of(p) << j_bits | static_cast<std::uint32_t>(p.j);
    };
    const int bits = key_bits + j_bits;
    if (bits > 8) {
        by_two_digits(from, to, n, bits, joined, meter);
        return from;
    }
    std::array<std::size_t, 257> counts{};
    by_digit_into(from, to, n, joined, counts, meter);
    return to;
}

// Collects the fine grid's pairs (collect, as the fine scan hands them
// over) and puts those of the homes' fine offsets into scan order
// (ordered).
class FinePairOrder {
  public:
    FinePairOrder(const std::vector<Cell>& cells, const SortedPoints& points, const FinePlan& plan,
                  WorkMeter& meter)
        : meter_(meter), per_slot_(plan.homes.size() * 27, 0) {
        const std::size_t homes = plan.homes.size();
        homes_.reserve(homes);
        keys_.reserve(homes + plan.others.size());
        std::uint64_t keys = 0; // the keys of the homes so far
        for (const FineHome& home : plan.homes) {
            const Cell& cell = cells[home.cell];
            const auto size = static_cast<std::uint64_t>(cell.end - cell.begin);
            // Modulo 2^64: a key, base + a point's place, never wraps.
            homes_.push_back({keys - static_cast<std::uint64_t>(home.local), size, home.mask});
            keys += static_cast<std::uint64_t>(bits_set(home.mask)) * size;
            keys_.push_back(cell.key);
        }
        // Grid cells are numbered homes first (a home's number is its place
        // among the homes), then the other cells that are not homes.
        std::int32_t top = 0;
        for_each_grid_point(cells, plan, [&](std::size_t at, std::int32_t, std::int32_t) {
            top = std::max(top, index_at(points, at));
        });
        local_of_.reset(new std::int32_t[static_cast<std::size_t>(top) + 1]);
        cell_of_.reset(new std::int32_t[static_cast<std::size_t>(top) + 1]);
        index_of_local_.reset(new std::int32_t[static_cast<std::size_t>(plan.home_points)]);
        for_each_grid_point(cells, plan,
                            [&](std::size_t at, std::int32_t local, std::int32_t cell) {
                                const std::int32_t index = index_at(points, at);
                                local_of_[static_cast<std::size_t>(index)] = local;
                                cell_of_[static_cast<std::size_t>(index)] = cell;
                                if (local >= 0) {
                                    index_of_local_[static_cast<std::size_t>(local)] = index;
                                }
                            });
        for (const std::size_t c : plan.others) {
            if (plan.slot[c] < 0) {
                keys_.push_back(cells[c].key);
            }
        }
        const std::uint64_t last_key = std::max<std::uint64_t>(keys, 1) - 1;
        shift_ = std::max(std::min(least_shift, static_cast<int>(std::bit_width(last_key))),
                          static_cast<int>(std::bit_width(last_key)) - split_bits);
        parts_.resize(static_cast<std::size_t>(last_key >> shift_) + 1);
    }

    // Keeps those of `pairs` that belong to a fine offset of their home
    // (i is always a fine home's point), keyed by their place in scan order
    // short of j.
    void collect(std::span<const NeighborPair> pairs) {
        // The fine scan goes in fine order: both i and j lie anywhere among
        // the grid's points, and a home point has few pairs in a row (its
        // pairs with one fine cell). Their entries are fetched some pairs
        // ahead.
        constexpr std::size_t ahead = 16;
        std::int32_t last_i = -1;
        std::size_t h = 0;
        std::uint64_t local = 0;
        // The offset from the home cell h to the cell of j, kept while
        // pairs go on between the same two cells, as most do: whether it
        // is a fine offset of the home, where its keys start, its count.
        constexpr auto none = static_cast<std::size_t>(-1);
        std::size_t from_cell = none;
        std::size_t to_cell = none;
        bool fine = false;
        std::uint64_t first_key = 0;
        std::size_t counted = 0;
        const std::size_t n = pairs.size();
        for (std::size_t k = 0; k < n; ++k) {
            const NeighborPair& p = pairs[k];
            if (k + ahead < n) {
                const NeighborPair& later = pairs[k + ahead];
                __builtin_prefetch(&cell_of_[static_cast<std::size_t>(later.j)]);
                __builtin_prefetch(&cell_of_[static_cast<std::size_t>(later.i)]);
                __builtin_prefetch(&local_of_[static_cast<std::size_t>(later.i)]);
            }
            if (p.i != last_i) {
                last_i = p.i;
                h = static_cast<std::size_t>(cell_of_[static_cast<std::size_t>(p.i)]);
                local = static_cast<std::uint64_t>(local_of_[static_cast<std::size_t>(p.i)]);
            }
            const auto other = static_cast<std::size_t>(cell_of_[static_cast<std::size_t>(p.j)]);
            if (other != to_cell || h != from_cell) {
                from_cell = h;
                to_cell = other;
                const int slot = offset_slot(keys_[h], keys_[other]);
                const Home& home = homes_[h];
                fine = slot >= 0 && (home.mask >> slot & 1U) != 0;
                if (fine) {
                    first_key = home.base + home.first_of(slot);
                    counted = h * 27 + static_cast<std::size_t>(slot);
                }
            }
            if (!fine) {
                continue;
            }
            const std::uint64_t key = first_key + local;
            const std::uint64_t rest = key & ((std::uint64_t{1} << shift_) - 1);
            parts_[static_cast<std::size_t>(key >> shift_)].push_back(
                {std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(rest)), p.j - p.i,
                 p.distance},
                arena_);
            ++per_slot_[counted];
        }
        meter_.add(pairs.size());
    }

    OrderedPairs ordered() {
        OrderedPairs out;
        out.starts.assign(per_slot_.size() + 1, 0);
        for (std::size_t k = 0; k < per_slot_.size(); ++k) {
            out.starts[k + 1] = out.starts[k] + per_slot_[k];
        }
        std::size_t total = 0;
        std::size_t largest = 0;
        for (const ChunkedPairs& part : parts_) {
            total += part.size();
            largest = std::max(largest, part.size());
            out.part_end.push_back(total);
        }
        // Each part gathered from its chunks, sorted by the rest of its key
        // (into `sorted`, or where it lies), and written back into its
        // chunks with its keys turned back into the home points' indices,
        // all while it is in cache.
        const std::unique_ptr<NeighborPair[]> gathered(new NeighborPair[largest]);
        const std::unique_ptr<NeighborPair[]> sorted(new NeighborPair[largest]);
        std::size_t k = 0; // the home and offset (27 b + s) whose pairs come next
        for (std::size_t q = 0; q < parts_.size(); ++q) {
            ChunkedPairs& part = parts_[q];
            const std::size_t n = part.size();
            NeighborPair* to = gathered.get();
            part.for_each_piece(0, n, [&to](const NeighborPair* pairs, std::size_t count) {
                to = std::copy(pairs, pairs + count, to);
            });
            std::int32_t widest = 0; // the largest j - i
            for (std::size_t m = 0; m < n; ++m) {
                widest = std::max(widest, gathered[m].j);
            }
            meter_.add(n);
            // Where key and j - i fit 16 bits together, both are sorted by
            // the digits of one key made of them, with no pass by j.
            const int j_bits = static_cast<int>(std::bit_width(static_cast<std::uint32_t>(widest)));
            const bool joined = n >= digit_sort_from && shift_ + j_bits <= 16;
            const NeighborPair* from =
                joined ? by_joined_key(gathered.get(), sorted.get(), n, j_bits, shift_, meter_)
                       : sort_pairs(gathered.get(), sorted.get(), n, shift_, meter_);
            const std::size_t begin = out.part_end[q] - n;
            const std::size_t end = out.part_end[q];
            const std::uint64_t high = std::uint64_t{q} << shift_;
            // Within a home's offset, the key less the offset's first key is
            // the point's place.
            for (; k < per_slot_.size() && out.starts[k] < end; ++k) {
                const Home& home = homes_[k / 27];
                const std::uint64_t first_key = home.base + home.first_of(static_cast<int>(k % 27));
                const std::size_t first = std::max(out.starts[k], begin) - begin;
                const std::size_t last = std::min(out.starts[k + 1], end) - begin;
                const NeighborPair* at = from + first;
                part.for_each_piece(first, last, [&](NeighborPair* pairs, std::size_t count) {
                    for (std::size_t m = 0; m < count; ++m) {
                        const std::int32_t i = index_of_local_[(high | key_of(at[m])) - first_key];
                        pairs[m] = {i, i + at[m].j, at[m].distance};
                    }
                    at += count;
                });
                meter_.add(last - first + 1);
                if (out.starts[k + 1] > end) {
                    break;
                }
            }
        }
        out.arena = std::move(arena_);
        out.parts = std::move(parts_);
        return out;
    }

  private:
    // A home of `size` points owns size keys per fine offset (bit of
    // `mask`), in offset order: base + a point's place is its key at the
    // first.
    struct Home {
        std::uint64_t base;
        std::uint64_t size;
        std::uint32_t mask;

        // Where the keys of the offset `slot` start, past base.
        std::uint64_t first_of(int slot) const {
            return static_cast<std::uint64_t>(bits_set(mask & ((std::uint32_t{1} << slot) - 1))) *
                   size;
        }
    };

    // The width of the split made as the pairs arrive. The test build of the
    // search takes fewer bits, so that its small clouds take the paths of
    // large ones: parts of thousands of pairs, keys split again within them.
#ifdef ZELNAR_FINE_SPLIT_BITS
    static constexpr int split_bits = ZELNAR_FINE_SPLIT_BITS;
#else
    static constexpr int split_bits = 12;
#endif
    // The fewest bits of a key below its part's, so that a small fine grid
    // is split into parts of at least 1024 keys, not thousands of small
    // ones (their lists' chunks, counts and passes cost by the part). Not
    // in the test build, whose small clouds stand for large ones.
#ifdef ZELNAR_FINE_SPLIT_BITS
    static constexpr int least_shift = 0;
#else
    static constexpr int least_shift = 10;
#endif

    static std::int32_t index_at(const SortedPoints& points, std::size_t at) {
        return static_cast<std::int32_t>(points.j_word[at] >> j_shift);
    }

    // f(at, local, cell) for every point of the grid's cells: the homes'
    // points, then the others' that are not homes.
    template <class F>
    void for_each_grid_point(const std::vector<Cell>& cells, const FinePlan& plan, F f) {
        const auto each = [&](const Cell& cell, std::int32_t local, std::int32_t number) {
            in_blocks(static_cast<std::size_t>(cell.end - cell.begin), meter_,
                      [&](std::size_t first, std::size_t last) {
                          for (std::size_t k = first; k < last; ++k) {
                              f(static_cast<std::size_t>(cell.begin) + k,
                                local < 0 ? -1 : local + static_cast<std::int32_t>(k), number);
                          }
                      });
        };
        auto number = static_cast<std::int32_t>(plan.homes.size());
        for (std::size_t b = 0; b < plan.homes.size(); ++b) {
            each(cells[plan.homes[b].cell], plan.homes[b].local, static_cast<std::int32_t>(b));
        }
        for (const std::size_t c : plan.others) {
            if (plan.slot[c] < 0) {
                each(cells[c], -1, number++);
            }
        }
    }

    WorkMeter& meter_;
    std::vector<Home> homes_;
    std::vector<CellKey> keys_; // per grid cell
    // Per point index of the grid: its place among the fine homes' points
    // (-1 for none), and its grid cell.
    std::unique_ptr<std::int32_t[]> local_of_;
    std::unique_ptr<std::int32_t[]> cell_of_;
    std::unique_ptr<std::int32_t[]> index_of_local_;
    int shift_ = 0;                     // the bits of a key below its part's
    std::vector<std::size_t> per_slot_; // per home and offset
    PairArena arena_;
    std::vector<ChunkedPairs> parts_; // per value of a key's top 12 bits
};

} // namespace

} // namespace zelnar
