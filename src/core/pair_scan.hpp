// The candidate scan of the neighbour search: home points against runs of
// other points, tested two candidates at a time, the pairs that pass written
// in result order into a bounded chunk that goes to the sink when full.
//
// Private to neighbor_pairs.cpp, its only includer: everything here keeps
// internal linkage, so that the compiler inlines it as within one file.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/exact_distance.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/simd.hpp"
#include "core/work_counts.hpp"
#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// NeighborPair's two indices read as one 64-bit word: a pair's indices are
// then written with one store, and an index placed where j sits compares as
// a word in the same order as the index itself (indices are non-negative).
static_assert(sizeof(NeighborPair) == 16 && offsetof(NeighborPair, i) == 0 &&
              offsetof(NeighborPair, j) == 4 && offsetof(NeighborPair, distance) == 8);
constexpr int j_shift = std::endian::native == std::endian::little ? 32 : 0;
constexpr int i_shift = 32 - j_shift;

std::uint64_t index_word(std::int32_t index, int shift) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << shift;
}

// Two doubles processed as one vector; the compiler maps the arithmetic to
// the target's SIMD registers, lane by lane with the same IEEE rounding as
// scalar code (contraction into fused multiply-adds is off).
using Double2 = double __attribute__((vector_size(16)));

Double2 load2(const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Double2 splat(double v) {
    return Double2{v, v};
}

// Bit k set where lane k passes: d2 <= c2 (or, Open, d2 > c2 fails, as
// it does for NaN) and home index < index, the indices given as j words
// (home_j for the home point, j[0] and j[1] for the two candidates).
template <bool Open = false>
unsigned passing_lanes(Double2 d2, Double2 c2, std::uint64_t home_j, const std::uint64_t* j) {
#if ZELNAR_SSE2
    // The index fills the upper half of each word (x86 is little-endian), so
    // a signed 32-bit compare of the halves (indices are non-negative) puts
    // the outcome into each word's sign bit, the bit that movemask reads.
    static_assert(j_shift == 32);
    const __m128i later = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j)),
                                          _mm_set1_epi64x(static_cast<long long>(home_j)));
    const __m128d near = Open ? _mm_cmpngt_pd(d2, c2) : _mm_cmple_pd(d2, c2);
    return static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(near, _mm_castsi128_pd(later))));
#else
    const auto pass = Open ? ~(d2 > c2) : d2 <= c2;
    return static_cast<unsigned>((pass[0] & 1) & static_cast<int>(home_j < j[0])) |
           static_cast<unsigned>((pass[1] & 1) & static_cast<int>(home_j < j[1])) << 1U;
#endif
}

// The points in cell order: cells in ascending key order, and within a cell
// ascending point index. Kept by coordinate, so that two neighbouring
// candidates are read and tested together. Padding entries at the end let
// the masked lanes of a run's steps read past the run.
struct SortedPoints {
    std::vector<double> x, y, z;
    // The index, placed as NeighborPair's j; the words order as the indices
    // do (indices are non-negative).
    std::vector<std::uint64_t> j_word;

    // Entries past the last point, readable by the masked lanes of a run.
    static constexpr std::size_t padding = 4;

    std::size_t size() const { return j_word.size() - padding; }
};

// The points in `order`, positions into `ids` (the points' indices; where
// `ids` is empty, the positions are the indices themselves).
// Room for n sorted points.
SortedPoints sorted_points(std::size_t n, WorkMeter& meter) {
    const std::size_t padded = n + SortedPoints::padding;
    return {filled<double>(padded, meter), filled<double>(padded, meter),
            filled<double>(padded, meter), filled<std::uint64_t>(padded, meter)};
}

SortedPoints gather(const PointList& coords, const std::vector<std::int32_t>& order,
                    const std::vector<std::int32_t>& ids, WorkMeter& meter) {
    const std::size_t n = order.size();
    SortedPoints sorted = sorted_points(n, meter);
    in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const auto at = static_cast<std::size_t>(order[s]);
            const std::int32_t index = ids.empty() ? order[s] : ids[at];
            const Vec3& p = coords[static_cast<std::size_t>(index)];
            sorted.x[s] = p[0];
            sorted.y[s] = p[1];
            sorted.z[s] = p[2];
            sorted.j_word[s] = index_word(index, j_shift);
        }
    });
    return sorted;
}

// Runs of sorted points, begin[k] .. end[k]; an empty run has begin[k] ==
// end[k], anywhere from 0 to the point count.
template <int N> struct Runs {
    std::int32_t begin[N];
    std::int32_t end[N];
};

// Compares home points with runs of other points, in result order, and
// appends the pairs that pass. The scan functions below are templates over
// the two modes so that the per-candidate loop is inlined into them.
//
// Plain mode (c2 a normal number): a pair passes when i < j and
// d2 <= c2. The test is evaluated for every candidate and the pair written
// unconditionally, the write position advancing only when it passes: the
// outcomes are close to random, and branching on them costs more than the
// arithmetic. d2 is stored and turned into sqrt(d2) by finish().
//
// Scaled mode (c2 overflows or is not normal): a pair passes when i < j and
// its exact distance is <= cutoff (exact_distance.hpp), and its length
// computed in range (rescaled_norm) is stored. Candidates are first screened
// two at a time on copies of the coordinates scaled as the exact test scales
// differences (screened()), so that only those the exact test could pass
// reach it.
template <bool Scaled> class PairScan {
  public:
    // `ascending`: every run of points handed over is in ascending index
    // order, and the smallest home index comes first, so that cells with no
    // later index can be dropped at once; without it, every non-empty run is
    // scanned.
    PairScan(const SortedPoints& points, double cutoff, const PairSink& sink, WorkMeter& meter,
             bool ascending = true)
        : x_(points.x.data()), y_(points.y.data()), z_(points.z.data()),
          j_word_(points.j_word.data()), exact_(cutoff), c2_(cutoff * cutoff), sink_(sink),
          meter_(meter), unordered_(ascending ? 0 : 1),
          chunk_size_(std::clamp<std::size_t>(std::bit_ceil(points.size() * 8), 256, max_chunk)),
          chunk_(new NeighborPair[chunk_size_]) {
        if constexpr (Scaled) {
            screen_points(points);
        }
    }

    // Makes the sorted points [begin, end), one cell, the home points of the
    // calls that follow.
    void set_home(std::int32_t begin, std::int32_t end) {
        home_begin_ = begin;
        home_end_ = end;
        homes_ready_ = false;
        meter_.add(8);
    }

    // The home cell's only point against runs.begin[c] .. runs.end[c] for
    // each column c of the neighbourhood, in that order.
    void single_home_with_runs(const Runs<9>& runs) {
        // Empty runs are dropped without a branch: which columns are empty is
        // close to random, and a branch on it would mispredict often.
        Runs<9> active;
        int count = 0;
        std::size_t candidates = 0;
        for (int c = 0; c < 9; ++c) {
            active.begin[count] = runs.begin[c];
            active.end[count] = runs.end[c];
            count += static_cast<int>(runs.end[c] != runs.begin[c]);
            candidates += static_cast<std::size_t>(runs.end[c] - runs.begin[c]);
        }
        scan_active<true>(active, count, candidates);
    }

    // Every home point against each of the 27 neighbour cells, in offset
    // order; cells.begin[k] .. cells.end[k] is the k-th cell's run of
    // points, empty where the cell holds none.
    void home_cell_with_cells(const Runs<27>& cells) {
        // Cells that cannot give a pair are dropped first, without a branch
        // as above: empty cells, and (where runs ascend) cells whose indices
        // are all at most the smallest home index.
        Runs<27> active;
        int count = 0;
        std::size_t candidates = 0;
        const std::uint64_t lowest = j_word_[home_begin_];
        for (int c = 0; c < 27; ++c) {
            const std::int32_t begin = cells.begin[c];
            const std::int32_t end = cells.end[c];
            active.begin[count] = begin;
            active.end[count] = end;
            // An empty cell reads the entry at its position instead of its
            // last one; that entry exists (padding follows the points) and
            // does not count.
            const std::int32_t last = end - static_cast<std::int32_t>(end != begin);
            count += static_cast<int>((end != begin) & (unordered_ | (j_word_[last] > lowest)));
            candidates += static_cast<std::size_t>(end - begin);
        }
        scan_active<false>(active, count, candidates);
    }

    // Hands the pairs still held to the sink.
    void finish() { flush(); }

    // Hands `pairs`, distances final, to the sink after the pairs held,
    // a chunk's worth at a time.
    void emit(std::span<const NeighborPair> pairs) {
        flush();
        for (std::size_t k = 0; k < pairs.size(); k += max_chunk) {
            sink_(pairs.subspan(k, std::min(max_chunk, pairs.size() - k)));
        }
    }

  private:
    // A home point, spread over both lanes.
    struct Home {
        Double2 x, y, z;
        std::uint64_t j_word; // the index, placed as NeighborPair's j
        std::uint64_t i_word; // and as its i
    };

    // The home points spread for the plain scan, made when a scan first
    // needs them: a crowded cell that goes through the fine grid never does.
    void prepare_homes() {
        if (homes_ready_) {
            return;
        }
        homes_ready_ = true;
        const auto count = static_cast<std::size_t>(home_end_ - home_begin_);
        if (count <= block_size) {
            meter_.add(count);
            // Grown, never shrunk: most cells hold one or two points, and
            // re-sizing the list for each would cost more than filling it.
            if (homes_.size() < count) {
                homes_.resize(count);
            }
            fill_homes(0, count);
        } else {
            // A crowded cell: its list grows a block at a time, under the
            // meter.
            homes_.reserve(count);
            in_blocks(count, meter_, [&](std::size_t first, std::size_t last) {
                homes_.resize(std::max(homes_.size(), last));
                fill_homes(first, last);
            });
        }
    }

    // Home points first .. last of the current home cell into homes_.
    void fill_homes(std::size_t first, std::size_t last) {
        Home* home = homes_.data() + first;
        const auto begin = static_cast<std::size_t>(home_begin_);
        for (std::size_t h = begin + first; h < begin + last; ++h) {
            *home++ = Home{splat(x_[h]), splat(y_[h]), splat(z_[h]), j_word_[h],
                           index_word(index_of(h), i_shift)};
        }
    }

    std::int32_t index_of(std::size_t s) const {
        return static_cast<std::int32_t>(j_word_[s] >> j_shift);
    }

    // Pairs held before they go to the sink: enough for a typical run of
    // home cells, small enough to stay in cache while it is converted, and
    // bounded whatever the input.
    static constexpr std::size_t max_chunk = std::size_t{1} << 14;

    // The most candidates handed to one run, or to one home cell's
    // neighbourhood at once: a run may write one slot beyond its candidates,
    // and half the chunk leaves room for that.
    std::size_t piece() const { return chunk_size_ / 2; }

    // Room for `more` (< piece()) further pairs in the chunk.
    void make_room(std::size_t more) {
        if (chunk_size_ - used_ <= more) {
            flush();
        }
    }

    // Turns the held d2 into distances (plain mode) and hands the held pairs
    // to the sink.
    void flush() {
        NeighborPair* const pair = chunk_.get();
        if constexpr (!Scaled) {
            std::size_t k = 0;
#if ZELNAR_SSE2
            // Two at a time; the packed square root is correctly rounded too.
            for (; k + 1 < used_; k += 2) {
                const __m128d d = _mm_sqrt_pd(_mm_set_pd(pair[k + 1].distance, pair[k].distance));
                _mm_storel_pd(&pair[k].distance, d);
                _mm_storeh_pd(&pair[k + 1].distance, d);
            }
#endif
            for (; k < used_; ++k) {
                pair[k].distance = std::sqrt(pair[k].distance);
            }
        }
        if (used_ != 0) {
            const std::size_t count = used_;
            used_ = 0;
            sink_(std::span<const NeighborPair>(pair, count));
        }
    }

    // Each home point against each of the runs active.begin[a] ..
    // active.end[a], a < count, which hold `candidates` points in all, in
    // that order. Single: the home cell has one point (its runs are then
    // columns of up to three cells, evaluated two steps at a time).
    template <bool Single, int N>
    void scan_active(const Runs<N>& active, int count, std::size_t candidates) {
        if (count == 0) {
            return;
        }
        if constexpr (!Scaled) {
            prepare_homes();
        }
        const auto homes =
            Single ? std::size_t{1} : static_cast<std::size_t>(home_end_ - home_begin_);
        if (homes * candidates >= piece()) {
            // A large neighbourhood (many points in few cells): a run at a
            // time, in pieces, so that the chunk stays bounded whatever the
            // input.
            for (int a = 0; a < count; ++a) {
                for (std::size_t h = 0; h < homes; ++h) {
                    run_in_pieces(h, active.begin[a], active.end[a]);
                }
            }
            return;
        }
        meter_.add(homes * candidates);
        make_room(homes * candidates);
        NeighborPair* out = chunk_.get() + used_;
        for (int a = 0; a < count; ++a) {
            if constexpr (Scaled) {
                for (std::size_t h = 0; h < homes; ++h) {
                    out = scaled_run(home_begin_ + static_cast<std::int32_t>(h), out,
                                     active.begin[a], active.end[a]);
                }
            } else if constexpr (Single) {
                out = run<2>(homes_.front(), out, active.begin[a], active.end[a]);
            } else {
                for (std::size_t h = 0; h < homes; ++h) {
                    out = run<1>(homes_[h], out, active.begin[a], active.end[a]);
                }
            }
        }
        used_ = static_cast<std::size_t>(out - chunk_.get());
    }

    // The h-th home point against the points [begin, end), split into
    // pieces that each fit the chunk.
    void run_in_pieces(std::size_t h, std::int32_t begin, std::int32_t end) {
        const auto step = static_cast<std::int32_t>(piece());
        for (std::int32_t b = begin, e = begin; b < end; b = e) {
            e = end - b > step ? b + step : end;
            meter_.add(static_cast<std::size_t>(e - b));
            make_room(static_cast<std::size_t>(e - b));
            NeighborPair* out = chunk_.get() + used_;
            if constexpr (Scaled) {
                out = scaled_run(home_begin_ + static_cast<std::int32_t>(h), out, b, e);
            } else {
                out = run<1>(homes_[h], out, b, e);
            }
            used_ = static_cast<std::size_t>(out - chunk_.get());
        }
    }

    // Plain mode: `home` against the points [begin, end), writing from
    // `out`; returns the new end of the output. Runs of up to 2 * Steps
    // candidates (typical for the call site) are evaluated without a loop.
    template <int Steps>
    NeighborPair* run(const Home& home, NeighborPair* out, std::int32_t begin,
                      std::int32_t end) const {
        const Double2 c2 = {c2_, c2_};
#if ZELNAR_SSE2
        const __m128i i_words = _mm_set1_epi64x(static_cast<long long>(home.i_word));
#endif
        const auto first = static_cast<std::size_t>(begin);
        const auto last = static_cast<std::size_t>(end);
        count_work(&WorkCounts::candidates, last - first);
        // Candidates t and t + 1; lanes at or beyond the run's end do not
        // count.
        const auto step = [&](std::size_t t) {
            const Double2 dx = home.x - load2(x_ + t);
            const Double2 dy = home.y - load2(y_ + t);
            const Double2 dz = home.z - load2(z_ + t);
            const Double2 d2 = (dx * dx + dy * dy) + dz * dz;
            const unsigned inside =
                static_cast<unsigned>(t < last) | static_cast<unsigned>(t + 1 < last) << 1U;
            const unsigned keep = passing_lanes(d2, c2, home.j_word, j_word_ + t) & inside;
#if ZELNAR_SSE2
            // Each pair written whole, (i, j) word and d2, with one store.
            const __m128d ij = _mm_castsi128_pd(_mm_or_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(j_word_ + t)), i_words));
            _mm_storeu_pd(reinterpret_cast<double*>(out), _mm_unpacklo_pd(ij, d2));
            out += keep & 1U;
            _mm_storeu_pd(reinterpret_cast<double*>(out), _mm_unpackhi_pd(ij, d2));
            out += keep >> 1U;
#else
            const std::uint64_t ij0 = home.i_word | j_word_[t];
            std::memcpy(out, &ij0, sizeof ij0);
            out->distance = d2[0];
            out += keep & 1U;
            const std::uint64_t ij1 = home.i_word | j_word_[t + 1];
            std::memcpy(out, &ij1, sizeof ij1);
            out->distance = d2[1];
            out += keep >> 1U;
#endif
        };
        // Most runs are short and of varying length: a loop would mispredict
        // its exit on nearly every run, so the first few candidates are
        // always evaluated, masked.
        for (int k = 0; k < Steps; ++k) {
            step(first + 2 * static_cast<std::size_t>(k));
        }
        for (std::size_t t = first + 2 * Steps; t < last; t += 2) {
            step(t);
        }
        return out;
    }

    // Scaled mode: a coordinate times 2^-e (e the cutoff's exponent), as
    // ExactCutoff::scale gives it, for the screening test. Below 2^-400 it
    // is flushed to zero, so that no difference of two of them squares to a
    // subnormal (every other is a multiple of 2^-452), which would take the
    // multipliers' slow path. Otherwise it is exact, off by at most 2^-1074,
    // or infinite where the exact value reaches 2^1024 - 2^970 (the point
    // where it rounds to infinity). The screening rejects a pair only where
    // the squared length of the differences of these copies exceeds the
    // exact test's surely_outside bound, c'^2 (1 + 2^-44) for the scaled
    // cutoff c' in [1, 2). Where the six copies are finite, their errors (at
    // most 2^-399 a difference, and the roundings of three squares and two
    // sums, 2^-51 relative) are far within that margin, so the exact
    // distance then lies beyond the cutoff too. An infinite copy beside a
    // finite one lies at least 2^970 from it (a finite copy is at most the
    // largest double, 2^1024 - 2^971), two on the same side give NaN, which
    // is never rejected, and an infinite coordinate is one the exact test
    // rejects too. An infinite cutoff has an infinite bound.
    double screened(double c) const {
        const double s = exact_.scale(c);
        return std::fabs(s) < 0x1p-400 ? 0.0 : s;
    }

    void screen_points(const SortedPoints& points) {
        const std::size_t n = points.size();
        screen_x_ = filled<double>(n + SortedPoints::padding, meter_);
        screen_y_ = filled<double>(n + SortedPoints::padding, meter_);
        screen_z_ = filled<double>(n + SortedPoints::padding, meter_);
        in_blocks(n, meter_, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                screen_x_[s] = screened(x_[s]);
                screen_y_[s] = screened(y_[s]);
                screen_z_[s] = screened(z_[s]);
            }
        });
        // A run is screened whole before its survivors are tested: it holds
        // at most piece() candidates, and the last masked write may land one
        // beyond the survivors.
        open_.resize(piece() + 2);
    }

    // Scaled mode: the home point at s against the points [begin, end).
    NeighborPair* scaled_run(std::int32_t s, NeighborPair* out, std::int32_t begin,
                             std::int32_t end) {
        const auto h = static_cast<std::size_t>(s);
        const auto first = static_cast<std::size_t>(begin);
        const auto last = static_cast<std::size_t>(end);
        count_work(&WorkCounts::candidates, last - first);
        // The survivors of the screening, written without a branch as in
        // run(): most candidates fail it, close to at random.
        const Double2 hx = splat(screen_x_[h]);
        const Double2 hy = splat(screen_y_[h]);
        const Double2 hz = splat(screen_z_[h]);
        const Double2 bound = splat(exact_.surely_outside);
        std::uint32_t* open = open_.data();
        for (std::size_t t = first; t < last; t += 2) {
            const Double2 dx = hx - load2(screen_x_.data() + t);
            const Double2 dy = hy - load2(screen_y_.data() + t);
            const Double2 dz = hz - load2(screen_z_.data() + t);
            const Double2 d2 = (dx * dx + dy * dy) + dz * dz;
            const unsigned keep = passing_lanes<true>(d2, bound, j_word_[h], j_word_ + t) &
                                  (1U | static_cast<unsigned>(t + 1 < last) << 1U);
            open[0] = static_cast<std::uint32_t>(t);
            open += keep & 1U;
            open[0] = static_cast<std::uint32_t>(t + 1);
            open += keep >> 1U;
        }
        const double home[3] = {x_[h], y_[h], z_[h]};
        for (const std::uint32_t* k = open_.data(); k != open; ++k) {
            const std::size_t t = *k;
            const double other[3] = {x_[t], y_[t], z_[t]};
            double squared = 0.0;
            if (exact_.within(home, other, squared)) {
                const double d[3] = {home[0] - other[0], home[1] - other[1], home[2] - other[2]};
                *out++ = {index_of(h), index_of(t), exact_.length(d, squared)};
            }
        }
        return out;
    }

    const double* x_;
    const double* y_;
    const double* z_;
    const std::uint64_t* j_word_;
    ExactCutoff exact_;
    double c2_;
    const PairSink& sink_;
    WorkMeter& meter_;
    int unordered_;
    std::size_t chunk_size_;
    std::unique_ptr<NeighborPair[]> chunk_;
    std::size_t used_ = 0;
    std::int32_t home_begin_ = 0;
    std::int32_t home_end_ = 0;
    std::vector<Home> homes_;
    bool homes_ready_ = false;
    // Scaled mode: the screening copies of the coordinates (screened()),
    // padded as the points are, and the positions of a run's survivors.
    std::vector<double> screen_x_, screen_y_, screen_z_;
    std::vector<std::uint32_t> open_;
};

} // namespace

} // namespace zelnar
