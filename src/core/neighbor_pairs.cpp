#include "core/neighbor_pairs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelnar {

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// Two's-complement wrap without signed overflow.
std::int32_t wrap_add(std::int32_t a, int offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                     static_cast<std::uint32_t>(offset));
}

// |(dx, dy, dz)| scaled by a power of two so that neither the squares nor
// their sum overflow or underflow. The scaling is exact, so the result is the
// correctly rounded sqrt of the scaled sum, scaled back.
double scaled_length(double dx, double dy, double dz) {
    if (std::isnan(dx) || std::isnan(dy) || std::isnan(dz)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double m = std::fmax(std::fabs(dx), std::fmax(std::fabs(dy), std::fabs(dz)));
    if (std::isinf(m)) {
        return m;
    }
    if (m == 0.0) {
        return 0.0;
    }
    const int e = std::ilogb(m);
    const double x = std::ldexp(dx, -e);
    const double y = std::ldexp(dy, -e);
    const double z = std::ldexp(dz, -e);
    return std::ldexp(std::sqrt((x * x + y * y) + z * z), e);
}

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

// Bit k set where lane k passes: d2 <= c2 and home index < index, the
// indices given as j words (home_j for the home point, j[0] and j[1] for the
// two candidates).
unsigned passing_lanes(Double2 d2, Double2 c2, std::uint64_t home_j, const std::uint64_t* j) {
#if defined(__SSE2__)
    // The index fills the upper half of each word (x86 is little-endian), so
    // a signed 32-bit compare of the halves (indices are non-negative) puts
    // the outcome into each word's sign bit, the bit that movemask reads.
    static_assert(j_shift == 32);
    const __m128i later = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j)),
                                          _mm_set1_epi64x(static_cast<long long>(home_j)));
    return static_cast<unsigned>(
        _mm_movemask_pd(_mm_and_pd(_mm_cmple_pd(d2, c2), _mm_castsi128_pd(later))));
#else
    const auto pass = d2 <= c2;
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

SortedPoints gather(const PointList& coords, const std::vector<std::int32_t>& order) {
    const std::size_t n = order.size();
    const std::size_t padded = n + SortedPoints::padding;
    SortedPoints sorted{std::vector<double>(padded), std::vector<double>(padded),
                        std::vector<double>(padded), std::vector<std::uint64_t>(padded)};
    for (std::size_t s = 0; s < n; ++s) {
        const Vec3& p = coords[static_cast<std::size_t>(order[s])];
        sorted.x[s] = p[0];
        sorted.y[s] = p[1];
        sorted.z[s] = p[2];
        sorted.j_word[s] = index_word(order[s], j_shift);
    }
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
// its scaled length is <= cutoff, and that length is stored.
template <bool Scaled> class PairScan {
  public:
    PairScan(const SortedPoints& points, double cutoff, const PairSink& sink)
        : x_(points.x.data()), y_(points.y.data()), z_(points.z.data()),
          j_word_(points.j_word.data()), cutoff_(cutoff), c2_(cutoff * cutoff), sink_(sink),
          chunk_size_(std::clamp<std::size_t>(std::bit_ceil(points.size() * 8), 256, max_chunk)),
          chunk_(new NeighborPair[chunk_size_]) {}

    // Makes the sorted points [begin, end), one cell, the home points of the
    // calls that follow.
    void set_home(std::int32_t begin, std::int32_t end) {
        home_begin_ = begin;
        home_end_ = end;
        if constexpr (!Scaled) {
            homes_.clear();
            for (auto h = static_cast<std::size_t>(begin); h < static_cast<std::size_t>(end); ++h) {
                homes_.push_back(Home{splat(x_[h]), splat(y_[h]), splat(z_[h]), j_word_[h],
                                      index_word(index_of(h), i_shift)});
            }
        }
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
        if (candidates < piece()) {
            make_room(candidates);
            NeighborPair* out = chunk_.get() + used_;
            for (int a = 0; a < count; ++a) {
                if constexpr (Scaled) {
                    out = scaled_run(home_begin_, out, active.begin[a], active.end[a]);
                } else {
                    out = run<2>(homes_.front(), out, active.begin[a], active.end[a]);
                }
            }
            used_ = static_cast<std::size_t>(out - chunk_.get());
            return;
        }
        for (int a = 0; a < count; ++a) {
            run_in_pieces(0, active.begin[a], active.end[a]);
        }
    }

    // Every home point against each of the 27 neighbour cells, in offset
    // order; cells.begin[k] .. cells.end[k] is the k-th cell's run of
    // points, empty where the cell holds none.
    void home_cell_with_cells(const Runs<27>& cells) {
        // Cells that cannot give a pair are dropped first, without a branch
        // as above: empty cells, and cells whose indices (ascending within a
        // cell) are all at most the smallest home index.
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
            count += static_cast<int>((end != begin) & (j_word_[last] > lowest));
            candidates += static_cast<std::size_t>(end - begin);
        }
        const auto homes = static_cast<std::size_t>(home_end_ - home_begin_);
        if (homes * candidates < piece()) {
            make_room(homes * candidates);
            NeighborPair* out = chunk_.get() + used_;
            for (int a = 0; a < count; ++a) {
                if constexpr (Scaled) {
                    for (std::int32_t s = home_begin_; s < home_end_; ++s) {
                        out = scaled_run(s, out, active.begin[a], active.end[a]);
                    }
                } else {
                    for (const Home& home : homes_) {
                        out = run<1>(home, out, active.begin[a], active.end[a]);
                    }
                }
            }
            used_ = static_cast<std::size_t>(out - chunk_.get());
            return;
        }
        // A large neighbourhood (many points in few cells): a run at a time,
        // so that the chunk stays bounded whatever the input.
        for (int a = 0; a < count; ++a) {
            for (std::size_t h = 0; h < homes; ++h) {
                run_in_pieces(h, active.begin[a], active.end[a]);
            }
        }
    }

    // Hands the pairs still held to the sink.
    void finish() { flush(); }

  private:
    // A home point, spread over both lanes.
    struct Home {
        Double2 x, y, z;
        std::uint64_t j_word; // the index, placed as NeighborPair's j
        std::uint64_t i_word; // and as its i
    };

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
#if defined(__SSE2__)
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

    // The h-th home point against the points [begin, end), split into
    // pieces that each fit the chunk.
    void run_in_pieces(std::size_t h, std::int32_t begin, std::int32_t end) {
        const auto step = static_cast<std::int32_t>(piece());
        for (std::int32_t b = begin; b < end; b = end - b > step ? b + step : end) {
            const std::int32_t e = end - b > step ? b + step : end;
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
#if defined(__SSE2__)
        const __m128i i_words = _mm_set1_epi64x(static_cast<long long>(home.i_word));
#endif
        const auto first = static_cast<std::size_t>(begin);
        const auto last = static_cast<std::size_t>(end);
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
#if defined(__SSE2__)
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

    // Scaled mode: the home point at s against the points [begin, end).
    NeighborPair* scaled_run(std::int32_t s, NeighborPair* out, std::int32_t begin,
                             std::int32_t end) const {
        const auto h = static_cast<std::size_t>(s);
        for (auto t = static_cast<std::size_t>(begin); t < static_cast<std::size_t>(end); ++t) {
            if (j_word_[h] < j_word_[t]) {
                const double d = scaled_length(x_[h] - x_[t], y_[h] - y_[t], z_[h] - z_[t]);
                if (d <= cutoff_) {
                    *out++ = {index_of(h), index_of(t), d};
                }
            }
        }
        return out;
    }

    const double* x_;
    const double* y_;
    const double* z_;
    const std::uint64_t* j_word_;
    double cutoff_;
    double c2_;
    const PairSink& sink_;
    std::size_t chunk_size_;
    std::unique_ptr<NeighborPair[]> chunk_;
    std::size_t used_ = 0;
    std::int32_t home_begin_ = 0;
    std::int32_t home_end_ = 0;
    std::vector<Home> homes_;
};

// Runs scan_all(scan) with the scan mode that the cutoff calls for and
// hands the last pairs to the sink.
template <class ScanAll>
void run_scan(const SortedPoints& points, double cutoff, const PairSink& sink, ScanAll scan_all) {
    const double c2 = cutoff * cutoff;
    if (c2 >= DBL_MIN && c2 <= DBL_MAX) {
        PairScan<false> scan(points, cutoff, sink);
        scan_all(scan);
        scan.finish();
    } else {
        PairScan<true> scan(points, cutoff, sink);
        scan_all(scan);
        scan.finish();
    }
}

// Compact binning, for the usual case of a compact cloud: the box spanned by
// the occupied cells, padded by one empty layer on every side, holds at most
// a few cells per point, so every cell of it has a slot (z fastest, as in key
// order) and a counting sort bins the points. start[c] .. start[c + 1] is
// cell c's run of sorted points. The padding gives every occupied cell all
// 26 neighbour slots, so no neighbour needs a bounds test; the box never
// spans the 32-bit range, so no neighbour key wraps into it.
struct CellBox {
    std::int64_t x0, y0, z0; // key of the first slot, padding included
    std::int64_t nx, ny, nz;
    std::vector<std::int32_t> start;

    std::int64_t slot(const CellKey& k) const {
        return ((k.x - x0) * ny + (k.y - y0)) * nz + (k.z - z0);
    }
};

// The smallest and largest key on each axis.
struct KeyBounds {
    std::int32_t lo[3] = {int32_max, int32_max, int32_max};
    std::int32_t hi[3] = {int32_min, int32_min, int32_min};

    explicit KeyBounds(const std::vector<CellKey>& keys) {
        for (const CellKey& k : keys) {
            lo[0] = std::min(lo[0], k.x);
            lo[1] = std::min(lo[1], k.y);
            lo[2] = std::min(lo[2], k.z);
            hi[0] = std::max(hi[0], k.x);
            hi[1] = std::max(hi[1], k.y);
            hi[2] = std::max(hi[2], k.z);
        }
    }

    // Cells along an axis with one layer of padding on each side.
    std::int64_t padded_extent(int axis) const {
        return static_cast<std::int64_t>(hi[axis]) - lo[axis] + 3;
    }
};

// A dense layout is worth its slots while they number at most a few per point.
bool few_slots_per_point(double slots, std::size_t points) {
    return slots <= 4.0 * static_cast<double>(points) + 4096.0;
}

bool fits_compact_box(const KeyBounds& bounds, std::size_t points, CellBox& box) {
    const double volume = static_cast<double>(bounds.padded_extent(0)) *
                          static_cast<double>(bounds.padded_extent(1)) *
                          static_cast<double>(bounds.padded_extent(2));
    if (!few_slots_per_point(volume, points)) {
        return false;
    }
    box.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    box.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    box.z0 = static_cast<std::int64_t>(bounds.lo[2]) - 1;
    box.nx = bounds.padded_extent(0);
    box.ny = bounds.padded_extent(1);
    box.nz = bounds.padded_extent(2);
    box.start.assign(static_cast<std::size_t>(box.nx * box.ny * box.nz) + 1, 0);
    return true;
}

// Point indices in order of dense cells, by a counting sort that fills each
// cell from its end while walking the points backwards, so that indices
// ascend within a cell and each cell's end turns into its start: afterwards
// start[c] .. start[c + 1] is cell c's run. `start` comes zeroed, one entry
// longer than there are cells; cell_of(key) names a key's cell.
template <class CellOf>
std::vector<std::int32_t> sort_into_cells(const std::vector<CellKey>& keys,
                                          std::vector<std::int32_t>& start, CellOf cell_of) {
    for (const CellKey& key : keys) {
        ++start[static_cast<std::size_t>(cell_of(key))];
    }
    for (std::size_t c = 1; c < start.size(); ++c) {
        start[c] += start[c - 1];
    }
    std::vector<std::int32_t> order(keys.size());
    for (std::size_t i = keys.size(); i-- > 0;) {
        const auto cell = static_cast<std::size_t>(cell_of(keys[i]));
        order[static_cast<std::size_t>(--start[cell])] = static_cast<std::int32_t>(i);
    }
    return order;
}

// The cells that hold points, in order, from the cell starts of a counting
// sort. Listed without a branch: whether a cell is occupied is close to
// random in a sparse layout, and the scans would mispredict on it.
std::vector<std::int64_t> occupied_slots(const std::vector<std::int32_t>& start) {
    // At most one cell per point, and one slot more for the write past the
    // last occupied cell.
    const auto points = static_cast<std::size_t>(start.back());
    std::vector<std::int64_t> cells(std::min(start.size(), points + 1));
    std::size_t count = 0;
    for (std::size_t c = 0; c + 1 < start.size(); ++c) {
        cells[count] = static_cast<std::int64_t>(c);
        count += static_cast<std::size_t>(start[c + 1] != start[c]);
    }
    cells.resize(count);
    return cells;
}

// One home cell of a dense layout, the sorted points [home_begin, home_end),
// against its neighbourhood. cell_start(c, k) is where the cell k steps along
// z from the home cell's z, in neighbouring column c, starts (k = -1 .. 2;
// the start of step 2 ends the cell at step 1).
template <class Scan, class CellStart>
void scan_home(Scan& scan, std::int32_t home_begin, std::int32_t home_end, CellStart cell_start) {
    scan.set_home(home_begin, home_end);
    if (home_end - home_begin == 1) {
        // One home point: each column's three cells, in z order, form one run
        // of points already in result order.
        Runs<9> runs;
        for (int c = 0; c < 9; ++c) {
            runs.begin[c] = cell_start(c, -1);
            runs.end[c] = cell_start(c, 2);
        }
        scan.single_home_with_runs(runs);
        return;
    }
    Runs<27> cells;
    for (int c = 0; c < 9; ++c) {
        for (int dz = 0; dz < 3; ++dz) {
            cells.begin[3 * c + dz] = cell_start(c, dz - 1);
            cells.end[3 * c + dz] = cell_start(c, dz);
        }
    }
    scan.home_cell_with_cells(cells);
}

template <class Scan> void scan_box(const CellBox& box, Scan& scan) {
    const std::int32_t* const start = box.start.data();
    // Slot distance to the z-middle cell of each neighbouring column, in
    // (ox, oy) order.
    const std::int64_t sx = box.ny * box.nz;
    const std::int64_t sy = box.nz;
    const std::int64_t column[9] = {-sx - sy, -sx, -sx + sy, -sy, 0, sy, sx - sy, sx, sx + sy};
    for (const std::int64_t home : occupied_slots(box.start)) {
        scan_home(scan, start[home], start[home + 1],
                  [&](int c, int k) { return start[home + column[c] + k]; });
    }
}

// Column binning, for clouds whose box has too many cells per point but
// whose (x, y) footprint has few columns per point, such as clusters far
// apart. Every column of the padded footprint has a slot, and each column
// that holds points has a dense run of cells from its lowest z key to its
// highest, so that neighbours are found by index as in the box; a z
// neighbour outside a column's run is empty. As in the box, padding spares
// the neighbouring columns a bounds test and no x or y neighbour wraps into
// the footprint; no z key lies at either end of the 32-bit range, so no z
// neighbour wraps either.
struct ColumnBox {
    std::int64_t x0, y0; // key of the first column, padding included
    std::int64_t nx, ny;
    // Per column: its lowest and highest z key (an empty column has
    // z_low > z_high), and the number to add to a z key to get its cell.
    std::vector<std::int32_t> z_low, z_high;
    std::vector<std::int64_t> cell_base;
    // start[c] .. start[c + 1]: cell c's run of sorted points.
    std::vector<std::int32_t> start;

    std::int64_t column(const CellKey& k) const { return (k.x - x0) * ny + (k.y - y0); }
    std::int64_t cell(const CellKey& k) const {
        return cell_base[static_cast<std::size_t>(column(k))] + k.z;
    }
};

bool fits_column_box(const KeyBounds& bounds, const std::vector<CellKey>& keys, ColumnBox& box) {
    const double area =
        static_cast<double>(bounds.padded_extent(0)) * static_cast<double>(bounds.padded_extent(1));
    if (!few_slots_per_point(area, keys.size()) || bounds.lo[2] == int32_min ||
        bounds.hi[2] == int32_max) {
        return false;
    }
    box.x0 = static_cast<std::int64_t>(bounds.lo[0]) - 1;
    box.y0 = static_cast<std::int64_t>(bounds.lo[1]) - 1;
    box.nx = bounds.padded_extent(0);
    box.ny = bounds.padded_extent(1);
    const auto columns = static_cast<std::size_t>(box.nx * box.ny);
    box.z_low.assign(columns, int32_max);
    box.z_high.assign(columns, int32_min);
    for (const CellKey& k : keys) {
        const auto c = static_cast<std::size_t>(box.column(k));
        box.z_low[c] = std::min(box.z_low[c], k.z);
        box.z_high[c] = std::max(box.z_high[c], k.z);
    }
    box.cell_base.resize(columns);
    std::int64_t cells = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        if (box.z_low[c] > box.z_high[c]) {
            box.z_low[c] = 1;
            box.z_high[c] = 0;
        }
        box.cell_base[c] = cells - box.z_low[c];
        cells += static_cast<std::int64_t>(box.z_high[c]) - box.z_low[c] + 1;
    }
    if (!few_slots_per_point(static_cast<double>(cells), keys.size())) {
        return false;
    }
    box.start.assign(static_cast<std::size_t>(cells) + 1, 0);
    return true;
}

template <class Scan> void scan_column_box(const ColumnBox& box, Scan& scan) {
    const std::int32_t* const start = box.start.data();
    const std::int64_t ny = box.ny;
    // Distance to each neighbouring column, in (ox, oy) order.
    const std::int64_t column[9] = {-ny - 1, -ny, -ny + 1, -1, 0, 1, ny - 1, ny, ny + 1};
    const std::int64_t columns = box.nx * box.ny;
    const std::vector<std::int64_t> occupied = occupied_slots(box.start);
    std::size_t next = 0;
    for (std::int64_t h = 0; h < columns; ++h) {
        const auto home_column = static_cast<std::size_t>(h);
        if (box.z_low[home_column] > box.z_high[home_column]) {
            continue;
        }
        // Per neighbouring column: its run of z keys as a half-open range,
        // and the number to add to a z key to get its cell.
        std::int64_t z_low[9];
        std::int64_t z_end[9];
        std::int64_t cell_base[9];
        for (int c = 0; c < 9; ++c) {
            const auto other = static_cast<std::size_t>(h + column[c]);
            z_low[c] = box.z_low[other];
            z_end[c] = static_cast<std::int64_t>(box.z_high[other]) + 1;
            cell_base[c] = box.cell_base[other];
        }
        // Where column c's cell z starts, with z clamped to the column's
        // run: cells outside the run then have no points, without a branch.
        const auto cell_start = [&](int c, std::int64_t z) {
            return start[cell_base[c] + std::clamp(z, z_low[c], z_end[c])];
        };
        // The column's occupied cells are next in the list of occupied cells.
        const std::int64_t column_end = box.cell_base[home_column] + box.z_high[home_column] + 1;
        for (; next < occupied.size() && occupied[next] < column_end; ++next) {
            const std::int64_t home = occupied[next];
            const std::int64_t z = home - box.cell_base[home_column];
            scan_home(scan, start[home], start[home + 1],
                      [&](int c, int k) { return cell_start(c, z + k); });
        }
    }
}

// Sparse binning, for anything else (points far apart on more than one axis,
// columns with far-apart cells, keys at the ends of the 32-bit range): the
// occupied cells sorted by key, and a sweep that keeps one pointer per
// neighbouring column.

// Point indices sorted by cell key, equal keys in ascending index order: a
// stable LSD radix sort on 16-bit digits, z's low digit first, skipping
// digits that all keys share.
std::vector<std::int32_t> sort_by_cell(const std::vector<CellKey>& keys) {
    const std::size_t n = keys.size();
    std::vector<std::int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (n < 2) {
        return order;
    }
    std::vector<std::int32_t> scratch(n);
    std::vector<std::uint32_t> count(1U << 16);
    const auto biased = [](std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000U; };
    for (int pass = 0; pass < 6; ++pass) {
        const int shift = (pass % 2) * 16;
        const auto digit = [&](std::int32_t i) {
            const CellKey& k = keys[static_cast<std::size_t>(i)];
            const std::int32_t component = pass < 2 ? k.z : pass < 4 ? k.y : k.x;
            return (biased(component) >> shift) & 0xffffU;
        };
        std::fill(count.begin(), count.end(), 0U);
        for (const std::int32_t i : order) {
            ++count[digit(i)];
        }
        if (count[digit(order[0])] == n) {
            continue;
        }
        std::uint32_t total = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (const std::int32_t i : order) {
            scratch[count[digit(i)]++] = i;
        }
        order.swap(scratch);
    }
    return order;
}

// An occupied cell and its run of sorted points.
struct Cell {
    CellKey key;
    std::int32_t begin;
    std::int32_t end;
};

std::vector<Cell> occupied_cells(const std::vector<CellKey>& keys,
                                 const std::vector<std::int32_t>& order) {
    std::vector<Cell> cells;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const CellKey& key = keys[static_cast<std::size_t>(order[s])];
        if (cells.empty() || !(cells.back().key == key)) {
            cells.push_back({key, static_cast<std::int32_t>(s), 0});
        }
        cells.back().end = static_cast<std::int32_t>(s) + 1;
    }
    return cells;
}

// Near the ends of the 32-bit range a neighbour key may wrap, which breaks
// the monotone sweep; such home cells look their neighbours up directly.
bool at_range_edge(const CellKey& k) {
    const auto edge = [](std::int32_t v) { return v == int32_min || v == int32_max; };
    return edge(k.x) || edge(k.y) || edge(k.z);
}

template <class Scan> void scan_cells(const std::vector<Cell>& cells, Scan& scan) {
    const std::size_t cell_count = cells.size();
    // For each of the nine columns (ox, oy): the first cell not below the
    // column's lowest target. Home cells ascend, so these only move forward.
    std::array<std::size_t, 9> column{};
    for (const Cell& home : cells) {
        const CellKey& k = home.key;
        scan.set_home(home.begin, home.end);
        Runs<27> found{};
        if (at_range_edge(k)) {
            int slot = 0;
            for (int ox = -1; ox <= 1; ++ox) {
                for (int oy = -1; oy <= 1; ++oy) {
                    for (int oz = -1; oz <= 1; ++oz, ++slot) {
                        const CellKey target{wrap_add(k.x, ox), wrap_add(k.y, oy),
                                             wrap_add(k.z, oz)};
                        const auto cell = std::lower_bound(
                            cells.begin(), cells.end(), target,
                            [](const Cell& c, const CellKey& t) { return c.key < t; });
                        if (cell != cells.end() && cell->key == target) {
                            found.begin[slot] = cell->begin;
                            found.end[slot] = cell->end;
                        }
                    }
                }
            }
            // A wrapped z neighbour is not next to the home cell's column
            // in key order, so even a single home point takes this path.
            scan.home_cell_with_cells(found);
            continue;
        }
        Runs<9> runs{};
        std::size_t c = 0;
        for (int ox = -1; ox <= 1; ++ox) {
            for (int oy = -1; oy <= 1; ++oy, ++c) {
                const CellKey low{k.x + ox, k.y + oy, k.z - 1};
                std::size_t& at = column[c];
                while (at < cell_count && cells[at].key < low) {
                    ++at;
                }
                std::size_t last = at;
                while (last < cell_count && cells[last].key.x == low.x &&
                       cells[last].key.y == low.y && cells[last].key.z <= k.z + 1) {
                    const auto slot = static_cast<std::size_t>(3 * c) +
                                      static_cast<std::size_t>(cells[last].key.z - low.z);
                    found.begin[slot] = cells[last].begin;
                    found.end[slot] = cells[last].end;
                    ++last;
                }
                if (last != at) {
                    // As in the compact scan: the column's cells are one run.
                    runs.begin[c] = cells[at].begin;
                    runs.end[c] = cells[last - 1].end;
                }
            }
        }
        if (home.end - home.begin == 1) {
            scan.single_home_with_runs(runs);
        } else {
            scan.home_cell_with_cells(found);
        }
    }
}

} // namespace

std::int32_t cell_index(double coordinate, double cutoff) {
    const double f = std::floor(coordinate / cutoff);
    // Written so that NaN fails the range test; converting only in-range
    // values keeps the cast defined.
    if (f >= -2147483648.0 && f <= 2147483647.0) {
        return static_cast<std::int32_t>(f);
    }
    return int32_min;
}

void neighbor_pairs(const PointList& coords, double cutoff, const PairSink& sink) {
    const std::int32_t n = checked_point_count(coords, "neighbor_pairs");
    // A NaN cutoff could only put every point into one cell and then reject
    // every pair, so it is answered at once like a cutoff <= 0.
    if (!(cutoff > 0.0) || n < 2) {
        return;
    }
    std::vector<CellKey> keys(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Vec3& p = coords[i];
        keys[i] = {cell_index(p[0], cutoff), cell_index(p[1], cutoff), cell_index(p[2], cutoff)};
    }
    const KeyBounds bounds(keys);
    CellBox box;
    ColumnBox columns;
    if (fits_compact_box(bounds, keys.size(), box)) {
        const SortedPoints points =
            gather(coords, sort_into_cells(keys, box.start,
                                           [&box](const CellKey& k) { return box.slot(k); }));
        run_scan(points, cutoff, sink, [&box](auto& scan) { scan_box(box, scan); });
    } else if (fits_column_box(bounds, keys, columns)) {
        const SortedPoints points =
            gather(coords, sort_into_cells(keys, columns.start, [&columns](const CellKey& k) {
                       return columns.cell(k);
                   }));
        run_scan(points, cutoff, sink, [&columns](auto& scan) { scan_column_box(columns, scan); });
    } else {
        const std::vector<std::int32_t> order = sort_by_cell(keys);
        const std::vector<Cell> cells = occupied_cells(keys, order);
        const SortedPoints points = gather(coords, order);
        run_scan(points, cutoff, sink, [&cells](auto& scan) { scan_cells(cells, scan); });
    }
}

std::vector<NeighborPair> neighbor_pairs(const PointList& coords, double cutoff) {
    std::vector<NeighborPair> result;
    neighbor_pairs(coords, cutoff, [&result](std::span<const NeighborPair> pairs) {
        result.insert(result.end(), pairs.begin(), pairs.end());
    });
    return result;
}

} // namespace zelnar
