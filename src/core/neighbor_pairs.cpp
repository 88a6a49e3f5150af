#include "core/neighbor_pairs.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cell_layouts.hpp"
#include "core/pair_scan.hpp"

namespace zelnar {

namespace {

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

} // namespace zelnar
