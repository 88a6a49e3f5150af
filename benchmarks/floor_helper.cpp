// Benchmark-only module: the unavoidable ends of a neighbor_pairs call with
// no search between them. It reads points with the module's own caster and
// builds the result list with the module's own result conversion, so that
// the benchmark can tell how much of a call is the search itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/casters.hpp"
#include "bindings/pair_list.hpp"
#include "core/neighbor_pairs.hpp"

namespace py = pybind11;

namespace {

std::vector<zelnar::NeighborPair> pairs_from(const py::bytes& i, const py::bytes& j,
                                             const py::bytes& d) {
    const std::string is = i;
    const std::string js = j;
    const std::string ds = d;
    const std::size_t n = ds.size() / sizeof(double);
    if (is.size() != n * sizeof(std::int32_t) || js.size() != is.size()) {
        throw std::invalid_argument("i and j must be int32 and d float64 arrays of one length");
    }
    std::vector<zelnar::NeighborPair> pairs(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(&pairs[k].i, is.data() + k * sizeof(std::int32_t), sizeof(std::int32_t));
        std::memcpy(&pairs[k].j, js.data() + k * sizeof(std::int32_t), sizeof(std::int32_t));
        std::memcpy(&pairs[k].distance, ds.data() + k * sizeof(double), sizeof(double));
    }
    return pairs;
}

// The list the module would build from these pairs.
zelnar::bindings::PairList build(const std::vector<zelnar::NeighborPair>& pairs,
                                 std::size_t points) {
    zelnar::bindings::PairListBuilder list(points);
    list.append(pairs);
    return list.take();
}

std::size_t index_bound(const std::vector<zelnar::NeighborPair>& pairs) {
    std::size_t bound = 0;
    for (const zelnar::NeighborPair& pair : pairs) {
        bound = std::max(bound, static_cast<std::size_t>(pair.j) + 1);
    }
    return bound;
}

// The search alone, pairs counted and dropped: its duration and the times of
// its polls, in seconds from its start.
py::tuple poll_times(const zelnar::PointList& points, double cutoff) {
    using clock = std::chrono::steady_clock;
    std::vector<double> polls;
    std::size_t pairs = 0;
    const clock::time_point start = clock::now();
    const auto since_start = [&start] {
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    zelnar::neighbor_pairs(
        points, cutoff,
        [&pairs](std::span<const zelnar::NeighborPair> found) { pairs += found.size(); },
        [&] { polls.push_back(since_start()); });
    const double total = since_start();
    return py::make_tuple(total, polls, pairs);
}

// The search with its pairs kept in native memory (a growing vector, as any
// native caller would keep them): the number of pairs.
std::size_t native_pairs(const zelnar::PointList& points, double cutoff) {
    std::vector<zelnar::NeighborPair> kept;
    zelnar::neighbor_pairs(points, cutoff, [&kept](std::span<const zelnar::NeighborPair> found) {
        kept.insert(kept.end(), found.begin(), found.end());
    });
    return kept.size();
}

} // namespace

PYBIND11_MODULE(_zelnar_floor, m) {
    m.doc() = "Benchmark floor: reading points and building pair lists, no search";
    m.def(
        "read_points", [](const zelnar::PointList& points) { return points.size(); },
        py::arg("points"));
    m.def(
        "build_pairs",
        [](const py::bytes& i, const py::bytes& j, const py::bytes& d) {
            const std::vector<zelnar::NeighborPair> pairs = pairs_from(i, j, d);
            return build(pairs, index_bound(pairs));
        },
        py::arg("i"), py::arg("j"), py::arg("d"));
    m.def(
        "read_and_build",
        [](const zelnar::PointList& points, const py::bytes& i, const py::bytes& j,
           const py::bytes& d) {
            const std::vector<zelnar::NeighborPair> pairs = pairs_from(i, j, d);
            return build(pairs, points.size());
        },
        py::arg("points"), py::arg("i"), py::arg("j"), py::arg("d"));
    m.def("poll_times", &poll_times, py::arg("points"), py::arg("cutoff"));
    m.def("native_pairs", &native_pairs, py::arg("points"), py::arg("cutoff"));
}
