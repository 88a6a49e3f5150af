// The zelnar._arrays extension module: the neighbour search with its pairs
// returned as three flat buffers instead of a list of tuples. Arguments are
// read exactly as _zelnar_core reads them (the same casters), and the same
// search runs; only the result differs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <span>

#include "bindings/casters.hpp"
#include "bindings/pair_columns.hpp"
#include "bindings/python_errors.hpp"
#include "core/neighbor_pairs.hpp"

namespace py = pybind11;

namespace {

using zelnar::bindings::ColumnBuffer;

const zelnar::Poll poll_signals = [] { zelnar::bindings::check_signals(); };

// i, j and distance of every pair, in the order and with the bits of
// _zelnar_core.neighbor_pairs.
std::tuple<ColumnBuffer, ColumnBuffer, ColumnBuffer>
neighbor_arrays(const zelnar::PointList& coords, zelnar::bindings::Real cutoff) {
    zelnar::bindings::PairColumns columns;
    // A pair per point to begin with (16 bytes a point, trimmed at the end):
    // most searches of real data find more, and the columns then start
    // growing from a size that needs few steps.
    columns.reserve_more(coords.size());
    zelnar::neighbor_pairs(
        coords, cutoff.value,
        [&columns](std::span<const zelnar::NeighborPair> pairs) { columns.append(pairs); },
        poll_signals);
    columns.trim();
    return {ColumnBuffer(columns.i), ColumnBuffer(columns.j), ColumnBuffer(columns.distance)};
}

} // namespace

PYBIND11_MODULE(_arrays, m) {
    m.doc() = "Neighbour pairs as flat buffers: the native part of zelnar.neighbor_arrays";

    py::class_<ColumnBuffer>(m, "ColumnBuffer", py::buffer_protocol(),
                             "One column of a result: a flat, writable block of int32 ('i') or "
                             "float64 ('d') values that owns its memory, read through the buffer "
                             "protocol (memoryview, numpy.asarray)")
        .def_buffer(&ColumnBuffer::info)
        .def("__len__", &ColumnBuffer::size);
    m.def("neighbor_arrays", &neighbor_arrays, py::arg("coords"), py::arg("cutoff"),
          "neighbor_arrays(coords, cutoff) -> (i, j, distance)\n\n"
          "The pairs of _zelnar_core.neighbor_pairs(coords, cutoff), in the same order and with\n"
          "the same distances, as three ColumnBuffer objects: i and j int32, distance float64.");
}
