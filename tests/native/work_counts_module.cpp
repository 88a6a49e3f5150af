// Test-only module (never installed): the neighbour search built with its
// work counted by kind (core/work_counts.hpp), so that tests can hold it to
// its bounds by counting instead of timing. It also splits the fine grid's
// pairs into fewer parts than the shipped module as they arrive, so that its
// pairs show the sort paths of large clouds against the shipped module's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/neighbor_pairs.hpp"
#include "core/work_counts.hpp"

namespace py = pybind11;

namespace {

// The work of one search over an (n, 3) array of points: its pair count
// and the counts of core/work_counts.hpp.
using Points = py::array_t<double, py::array::c_style | py::array::forcecast>;

zelnar::PointList point_list(const Points& points) {
    if (points.ndim() != 2 || points.shape(1) != 3) {
        throw py::value_error("points must have shape (n, 3)");
    }
    zelnar::PointList coords(static_cast<std::size_t>(points.shape(0)));
    const auto view = points.unchecked<2>();
    for (std::size_t k = 0; k < coords.size(); ++k) {
        const auto r = static_cast<py::ssize_t>(k);
        coords[k] = {view(r, 0), view(r, 1), view(r, 2)};
    }
    return coords;
}

py::dict search_work(const Points& points, double cutoff) {
    const zelnar::PointList coords = point_list(points);
    zelnar::work_counts() = {};
    std::uint64_t pairs = 0;
    zelnar::neighbor_pairs(coords, cutoff, [&pairs](std::span<const zelnar::NeighborPair> chunk) {
        pairs += chunk.size();
    });
    const zelnar::WorkCounts counts = zelnar::work_counts();
    py::dict out;
    out["points"] = coords.size();
    out["pairs"] = pairs;
    out["fine_points"] = counts.fine_points;
    out["candidates"] = counts.candidates;
    out["exact_decisions"] = counts.exact_decisions;
    return out;
}

// The search's pairs, (i, j, distance) in result order, as this build finds
// them.
py::list pairs(const Points& points, double cutoff) {
    py::list out;
    zelnar::neighbor_pairs(point_list(points), cutoff,
                           [&out](std::span<const zelnar::NeighborPair> chunk) {
                               for (const zelnar::NeighborPair& p : chunk) {
                                   out.append(py::make_tuple(p.i, p.j, p.distance));
                               }
                           });
    return out;
}

} // namespace

PYBIND11_MODULE(_zelnar_work_counts, m) {
    m.def("search_work", &search_work, py::arg("points"), py::arg("cutoff"));
    m.def("pairs", &pairs, py::arg("points"), py::arg("cutoff"));
}
