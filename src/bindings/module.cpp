// The _zelnar_core extension module: registration of the geometry functions
// and the adapters that turn kernel results into Python values.
//
// Functions are registered in a fixed order, with named arguments and no
// docstrings of their own: each __doc__ is the signature pybind11 renders
// from the native types.
// Python's headers come before any standard one, as Python requires: they
// set feature macros (_POSIX_C_SOURCE) that the C library reads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <span>
#include <utility>

#include "bindings/casters.hpp"
#include "bindings/pair_list.hpp"
#include "bindings/python_errors.hpp"
#include "core/neighbor_pairs.hpp"
#include "core/occlusion.hpp"
#include "core/plane_fit.hpp"
#include "core/point_geometry.hpp"

namespace py = pybind11;

namespace {

py::tuple to_tuple(const zelnar::Vec3& v) {
    return py::make_tuple(v[0], v[1], v[2]);
}

// Long kernels look for pending signals now and then: Ctrl-C ends them.
const zelnar::Poll poll_signals = [] { zelnar::bindings::check_signals(); };

py::tuple centroid_tuple(const zelnar::PointList& points) {
    return to_tuple(zelnar::centroid(points, poll_signals));
}

py::tuple plane_normal_tuple(const zelnar::PointList& points) {
    return to_tuple(zelnar::plane_fit(points, poll_signals).normal);
}

std::pair<py::tuple, double> plane_fit_tuple(const zelnar::PointList& points) {
    const zelnar::PlaneFit fit = zelnar::plane_fit(points, poll_signals);
    return {to_tuple(fit.normal), fit.rms};
}

// The pairs go into the list as the search finds them.
zelnar::bindings::PairList neighbor_pair_list(const zelnar::PointList& coords,
                                              zelnar::bindings::Real cutoff) {
    zelnar::bindings::PairListBuilder list(coords.size());
    zelnar::neighbor_pairs(
        coords, cutoff.value,
        [&list](std::span<const zelnar::NeighborPair> pairs) { list.append(pairs); }, poll_signals);
    return list.take();
}

bool is_occluded(const zelnar::Vec3& start, const zelnar::Vec3& end,
                 const zelnar::PointList& points, py::object ignore_indices,
                 zelnar::bindings::Real radius) {
    return zelnar::is_occluded(start, end, points, std::move(ignore_indices), radius.value,
                               poll_signals);
}

} // namespace

PYBIND11_MODULE(_zelnar_core, m) {
    m.doc() = "C++ geometry and neighbor-search core for standalone Zelnar";

    m.def("distance", &zelnar::distance, py::arg("a"), py::arg("b"));
    m.def("angle", &zelnar::angle, py::arg("a"), py::arg("b"), py::arg("c"));
    m.def("centroid", &centroid_tuple, py::arg("points"));
    m.def("plane_normal", &plane_normal_tuple, py::arg("points"));
    m.def("plane_fit", &plane_fit_tuple, py::arg("points"));
    m.def("point_plane_offset", &zelnar::point_plane_offset, py::arg("point"), py::arg("center"),
          py::arg("normal")); // GCOVR_EXCL_LINE: its clean-up runs only if registering fails
    m.def("neighbor_pairs", &neighbor_pair_list, py::arg("coords"), py::arg("cutoff"));
    m.def("is_occluded", &is_occluded, py::arg("start"), py::arg("end"), py::arg("points"),
          py::arg("ignore_indices") = py::none(), py::arg("radius") = 1.0);
}
