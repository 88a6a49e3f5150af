// Benchmark-only module: the cost of one distance decision where the squared
// cutoff leaves the normal range (decided exactly near the cutoff), beside a
// plain test of the same pairs' rounded squared distance, timed in C++ so
// that the figures hold the decisions alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/exact_distance.hpp"

namespace py = pybind11;

namespace {

using Pairs = std::vector<std::array<double, 6>>;

// Pairs from two float64 buffers of (n, 3) points: a[k] with b[k].
Pairs pairs_from(const py::bytes& a, const py::bytes& b) {
    const std::string as = a;
    const std::string bs = b;
    if (as.size() != bs.size() || as.size() % (3 * sizeof(double)) != 0) {
        throw std::invalid_argument("a and b must be float64 (n, 3) arrays of one shape");
    }
    Pairs pairs(as.size() / (3 * sizeof(double)));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        std::memcpy(pairs[k].data(), as.data() + k * 3 * sizeof(double), 3 * sizeof(double));
        std::memcpy(pairs[k].data() + 3, bs.data() + k * 3 * sizeof(double), 3 * sizeof(double));
    }
    return pairs;
}

template <class Decide> double best_ns_per_pair(const Pairs& pairs, int rounds, Decide decide) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        std::size_t passed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& p : pairs) {
            passed += decide(p.data(), p.data() + 3) ? 1 : 0;
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        // Kept, so that the loop is not dropped.
        volatile std::size_t sink = passed;
        (void)sink;
        best = std::min(best, took.count() / static_cast<double>(pairs.size()));
    }
    return best;
}

// Best nanoseconds per pair over `rounds` passes: the search's exact-cutoff
// test, which rounds first and decides exactly only near the cutoff.
double exact_ns(const py::bytes& a, const py::bytes& b, double cutoff, int rounds) {
    const Pairs pairs = pairs_from(a, b);
    const zelnar::ExactCutoff exact(cutoff);
    return best_ns_per_pair(pairs, rounds,
                            [&](const double* p, const double* q) { return exact.within(p, q); });
}

// The plain test of the search's scan, dx^2 + dy^2 + dz^2 <= cutoff^2, one
// pair at a time.
double plain_ns(const py::bytes& a, const py::bytes& b, double cutoff, int rounds) {
    const Pairs pairs = pairs_from(a, b);
    const double c2 = cutoff * cutoff;
    return best_ns_per_pair(pairs, rounds, [&](const double* p, const double* q) {
        const double dx = p[0] - q[0];
        const double dy = p[1] - q[1];
        const double dz = p[2] - q[2];
        return (dx * dx + dy * dy) + dz * dz <= c2;
    });
}

// How the pairs are decided: (rounded, in one word, fixed point, general sum)
// counts.
py::tuple decided_by(const py::bytes& a, const py::bytes& b, double cutoff) {
    const Pairs pairs = pairs_from(a, b);
    const zelnar::ExactCutoff exact(cutoff);
    std::size_t rounded = 0;
    std::size_t word = 0;
    std::size_t fixed = 0;
    std::size_t general = 0;
    for (const auto& p : pairs) {
        const double d[3] = {p[0] - p[3], p[1] - p[4], p[2] - p[5]};
        double scaled[3];
        for (std::size_t k = 0; k < 3; ++k) {
            scaled[k] = exact.scale(d[k]);
        }
        const double squared =
            (scaled[0] * scaled[0] + scaled[1] * scaled[1]) + scaled[2] * scaled[2];
        const double* q = p.data() + 3;
        if (!(squared > exact.surely_inside && squared < exact.surely_outside)) {
            ++rounded;
        } else if (exact.word.decide(p.data(), q, d[0], d[1], d[2]) !=
                   zelnar::ExactOutcome::undecided) {
            ++word;
        } else if (exact.fixed.decide(p.data(), q, d[0], d[1], d[2]) !=
                   zelnar::ExactOutcome::undecided) {
            ++fixed;
        } else {
            ++general;
        }
    }
    return py::make_tuple(rounded, word, fixed, general);
}

} // namespace

PYBIND11_MODULE(_zelnar_exact_timing, m) {
    m.def("exact_ns", &exact_ns, py::arg("a"), py::arg("b"), py::arg("cutoff"), py::arg("rounds"));
    m.def("plain_ns", &plain_ns, py::arg("a"), py::arg("b"), py::arg("cutoff"), py::arg("rounds"));
    m.def("decided_by", &decided_by, py::arg("a"), py::arg("b"), py::arg("cutoff"));
}
