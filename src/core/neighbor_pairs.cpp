#include "core/neighbor_pairs.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "core/cell_layouts.hpp"
#include "core/pair_scan.hpp"
#include "core/simd.hpp"

namespace zelnar {

#ifdef ZELNAR_WORK_COUNTS
WorkCounts& work_counts() {
    static WorkCounts counts;
    return counts;
}
#endif

namespace {

// Runs scan_all(scan) with the scan mode that the cutoff calls for and
// hands the last pairs to the sink.
template <class ScanAll>
void run_scan(const SortedPoints& points, double cutoff, const PairSink& sink, WorkMeter& meter,
              ScanAll scan_all) {
    const double c2 = cutoff * cutoff;
    if (c2 >= std::numeric_limits<double>::min() && c2 <= std::numeric_limits<double>::max()) {
        PairScan<false> scan(points, cutoff, sink, meter);
        scan_all(scan);
        scan.finish();
    } else {
        PairScan<true> scan(points, cutoff, sink, meter);
        scan_all(scan);
        scan.finish();
    }
}

} // namespace

std::int32_t cell_index(double coordinate, double cutoff) {
    const double q = coordinate / cutoff;
    // floor(q) lies in the 32-bit range exactly where q lies in [-2^31,
    // 2^31), a test that NaN fails; converting only such values keeps the
    // cast defined.
    if (q >= -2147483648.0 && q < 2147483648.0) {
        return static_cast<std::int32_t>(floor_to_int(q));
    }
    return int32_min;
}

namespace {

// Every point's cell. Two points at a time where SSE2 is there: their six
// coordinates, (x0, y0), (z0, x1), (y1, z1), are divided and floored two by
// two into six indices, which are the two keys as they lie in memory.
std::vector<CellKey> bin_points(const PointList& coords, double cutoff, WorkMeter& meter) {
    static_assert(sizeof(Vec3) == 3 * sizeof(double) &&
                  sizeof(CellKey) == 3 * sizeof(std::int32_t));
    std::vector<CellKey> keys = filled<CellKey>(coords.size(), meter);
    if (cutoff < smallest_unscaled_cutoff) {
        // So small a cutoff is subnormal, or the coordinates near it are,
        // and common cores divide a subnormal a hundred times slower. Both
        // are scaled up by 2^128 first, exactly (scaled_component scales a
        // subnormal coordinate without multiplying it): every quotient is
        // then the same real number, rounded the same. A coordinate that
        // overflows had a quotient far beyond the 32-bit range anyway.
        const double c = cutoff * 0x1p128;
        in_blocks(coords.size(), meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const Vec3& p = coords[k];
                keys[k] = {cell_index(scaled_component(p[0], -128), c),
                           cell_index(scaled_component(p[1], -128), c),
                           cell_index(scaled_component(p[2], -128), c)};
            }
        });
        return keys;
    }
    std::size_t i = 0;
#if ZELNAR_SSE2
    const __m128d c = _mm_set1_pd(cutoff);
    const __m128i lowest = _mm_set1_epi32(int32_min);
    // floor(a / c) of both lanes as two 32-bit integers in the low half.
    // The truncating conversion gives INT32_MIN (x86's "integer
    // indefinite") for NaN and for quotients beyond the 32-bit range, and
    // for quotients in (INT32_MIN - 1, INT32_MIN], whose floor is INT32_MIN
    // or below it; all of these keep INT32_MIN. Any other lane truncated
    // towards zero steps down by one where that went up.
    const auto floor_index = [&](__m128d a) {
        const __m128d q = _mm_div_pd(a, c);
        const __m128i t = _mm_cvttpd_epi32(q);
        const __m128i above = _mm_shuffle_epi32(
            _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(t), q)), _MM_SHUFFLE(3, 3, 2, 0));
        return _mm_add_epi32(t, _mm_andnot_si128(_mm_cmpeq_epi32(t, lowest), above));
    };
    for (; i + 1 < coords.size(); i += 2) {
        meter.add(2);
        const auto* const p = reinterpret_cast<const std::byte*>(coords.data() + i);
        const __m128i a = floor_index(_mm_loadu_pd(reinterpret_cast<const double*>(p)));
        const __m128i b = floor_index(_mm_loadu_pd(reinterpret_cast<const double*>(p + 16)));
        const __m128i d = floor_index(_mm_loadu_pd(reinterpret_cast<const double*>(p + 32)));
        auto* const k = reinterpret_cast<std::byte*>(keys.data() + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k), _mm_unpacklo_epi64(a, b));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(k + 16), d);
    }
#endif
    for (; i < coords.size(); ++i) {
        meter.add(1);
        const Vec3& p = coords[i];
        keys[i] = {cell_index(p[0], cutoff), cell_index(p[1], cutoff), cell_index(p[2], cutoff)};
    }
    return keys;
}

// Sets aside the points that no distance test can pass: a NaN coordinate
// makes every difference with it NaN, and with a finite cutoff an infinite
// coordinate makes every distance infinite or NaN. Such points have a
// saturated cell index, so only those are looked at. Removes their keys and
// returns the indices of the points kept, or nothing where all are kept.
std::vector<std::int32_t> set_aside_unpairable(const PointList& coords, double cutoff,
                                               std::vector<CellKey>& keys, WorkMeter& meter) {
    const bool finite_cutoff = std::isfinite(cutoff);
    const auto unpairable = [&](std::size_t i) {
        if (!saturated_key(keys[i])) {
            return false;
        }
        for (const double v : coords[i]) {
            if (std::isnan(v) || (finite_cutoff && std::isinf(v))) {
                return true;
            }
        }
        return false;
    };
    bool any = false;
    in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !any; ++i) {
            any = unpairable(i);
        }
    });
    std::vector<std::int32_t> ids;
    if (!any) {
        return ids;
    }
    ids.reserve(keys.size());
    std::size_t kept = 0;
    in_blocks(keys.size(), meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (!unpairable(i)) {
                ids.push_back(static_cast<std::int32_t>(i));
                keys[kept++] = keys[i];
            }
        }
    });
    keys.resize(kept);
    return ids;
}

} // namespace

void neighbor_pairs(const PointList& coords, double cutoff, const PairSink& sink,
                    const Poll& poll) {
    const std::int32_t n = checked_point_count(coords, "neighbor_pairs");
    // A NaN cutoff could only put every point into one cell and then reject
    // every pair, so it is answered at once like a cutoff <= 0.
    if (!(cutoff > 0.0) || n < 2) {
        return;
    }
    WorkMeter meter(poll);
    std::vector<CellKey> keys = bin_points(coords, cutoff, meter);
    const std::vector<std::int32_t> ids = set_aside_unpairable(coords, cutoff, keys, meter);
    if (keys.size() < 2) {
        return;
    }
    const KeyBounds bounds(keys, meter);
    // Saturated cells need the sparse layout's handling of them.
    const bool dense =
        bounds.lo[0] != int32_min && bounds.lo[1] != int32_min && bounds.lo[2] != int32_min;
    CellBox box;
    ColumnBox columns;
    if (dense && fits_compact_box(bounds, keys.size(), box, meter)) {
        const SortedPoints points =
            gather(coords,
                   sort_into_cells(
                       keys, box.start, [&box](const CellKey& k) { return box.slot(k); }, meter),
                   ids, meter);
        run_scan(points, cutoff, sink, meter,
                 [&box, &meter](auto& scan) { scan_box(box, scan, meter); });
    } else if (dense && fits_column_box(bounds, keys, columns, meter)) {
        const SortedPoints points =
            gather(coords,
                   sort_into_cells(
                       keys, columns.start,
                       [&columns](const CellKey& k) { return columns.cell(k); }, meter),
                   ids, meter);
        run_scan(points, cutoff, sink, meter,
                 [&columns, &meter](auto& scan) { scan_column_box(columns, scan, meter); });
    } else {
        const std::vector<std::int32_t> order = sort_by_cell(keys, meter);
        const std::vector<Cell> cells = occupied_cells(keys, order, meter);
        const SortedPoints points = gather(coords, order, ids, meter);
        run_scan(points, cutoff, sink, meter, [&](auto& scan) {
            SaturatedCells<std::remove_reference_t<decltype(scan)>> saturated(cells, points, cutoff,
                                                                              meter);
            scan_cells(cells, points, scan, saturated, meter);
        });
    }
}

} // namespace zelnar
