// Argument conversions for the module's shared types.
//
// Vec3 and PointList accept what pybind11's std::array and std::vector
// casters accept, with the same signature text and the same errors, and
// Real is a double argument with pybind11's signature text. They differ
// from the stock casters where those are unsound:
// - a point's length is asked once, and the three items read then are all
//   that is used: a __len__ that changes its answer, or a sequence that
//   shrinks while it is read, fails with the exception raised while reading
//   (or the TypeError of a wrong length), never with a stale read;
// - a length is never trusted for an allocation beyond a bounded reservation;
// - interrupts, MemoryError and RecursionError raised inside a conversion
//   reach the caller unchanged (python_errors.hpp);
// - a long conversion lets a pending Ctrl-C end the call.
// Fast paths, which run no Python code and so are unobservable: exact lists
// and tuples of exact floats and ints, and numpy arrays (ndarray.hpp).
// Exact lists are walked by index with the size re-read at every step, like
// the list's own iterator, so an item whose conversion resizes the list
// being read cannot cause a stale read.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ndarray.hpp"
#include "bindings/numbers.hpp"
#include "bindings/python_errors.hpp"
#include "core/vec3.hpp"

namespace zelnar::bindings {

// A double argument: the float rule (numbers.hpp).
struct Real {
    double value;
};

// An exact list or tuple of three plain numbers.
inline bool read_plain_vec3(PyObject* obj, Vec3& out) {
    if (!(PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) ||
        PySequence_Fast_GET_SIZE(obj) != 3) {
        return false;
    }
    PyObject** items = PySequence_Fast_ITEMS(obj);
    return read_plain_number(items[0], out[0]) && read_plain_number(items[1], out[1]) &&
           read_plain_number(items[2], out[2]);
}

// The object itself if it is a sequence, otherwise (a generator, set, dict
// view, map or zip, which the sequence-like test lets through) a tuple of
// its items; null where the sequence-like test fails.
inline pybind11::object as_sequence(pybind11::handle src) {
    if (!pybind11::detail::object_is_convertible_to_std_vector(src)) {
        return {};
    }
    if (PySequence_Check(src.ptr()) != 0) {
        return pybind11::reinterpret_borrow<pybind11::object>(src);
    }
    return pybind11::tuple(pybind11::reinterpret_borrow<pybind11::iterable>(src));
}

inline Py_ssize_t sequence_length(const pybind11::object& seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) {
        throw pybind11::error_already_set();
    }
    return n;
}

// Any object as a point; false where it does not fit.
inline bool read_vec3(pybind11::handle src, Vec3& out) {
    if (read_plain_vec3(src.ptr(), out)) {
        return true;
    }
    if (ArrayPoints array; array_points(src.ptr(), 1, array)) {
        out = point_at(array, 0);
        return true;
    }
    const pybind11::object seq = as_sequence(src);
    if (!seq || sequence_length(seq) != 3) {
        return false;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) {
        const auto item =
            pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(seq.ptr(), k));
        if (!item) {
            throw pybind11::error_already_set();
        }
        if (!read_float(item.ptr(), out[static_cast<std::size_t>(k)])) {
            return false;
        }
    }
    return true;
}

// Any object as a point list; false where it or one of its items does not
// fit.
inline bool read_point_list(pybind11::handle src, PointList& out) {
    PyObject* obj = src.ptr();
    out.clear();
    Vec3 point;
    // Reads one item, holding it: its conversion may drop the container's
    // reference.
    const auto append = [&](PyObject* item) {
        if (!read_plain_vec3(item, point) &&
            !read_vec3(pybind11::reinterpret_borrow<pybind11::object>(item), point)) {
            return false;
        }
        out.push_back(point);
        if (out.size() % signal_check_interval == 0) {
            check_signals_reading(obj);
        }
        return true;
    };
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
        // The size is re-read each step: converting an item may run code
        // that resizes this very list (a tuple's size never changes).
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            if (!append(PySequence_Fast_GET_ITEM(obj, i))) {
                return false;
            }
        }
        return true;
    }
    if (ArrayPoints array; array_points(obj, 2, array)) {
        append_points(obj, array, out);
        return true;
    }
    const pybind11::object seq = as_sequence(src);
    if (!seq) {
        return false;
    }
    // The length is only a hint: the items are what iteration yields.
    constexpr auto most_reserved = static_cast<Py_ssize_t>(signal_check_interval);
    out.reserve(static_cast<std::size_t>(std::min(sequence_length(seq), most_reserved)));
    for (const pybind11::handle item : seq) {
        if (!append(item.ptr())) {
            return false;
        }
    }
    return true;
}

} // namespace zelnar::bindings

namespace pybind11::detail {

template <> struct type_caster<zelnar::Vec3> {
    PYBIND11_TYPE_CASTER(zelnar::Vec3, (array_caster<zelnar::Vec3, double, false, 3>::name));

    bool load(handle src, bool) { return zelnar::bindings::read_vec3(src, value); }

    static handle cast(const zelnar::Vec3& src, return_value_policy policy, handle parent) {
        return array_caster<zelnar::Vec3, double, false, 3>::cast(src, policy, parent);
    }
};

template <> struct type_caster<zelnar::PointList> {
    PYBIND11_TYPE_CASTER(zelnar::PointList, (list_caster<zelnar::PointList, zelnar::Vec3>::name));

    bool load(handle src, bool) { return zelnar::bindings::read_point_list(src, value); }

    static handle cast(const zelnar::PointList& src, return_value_policy policy, handle parent) {
        return list_caster<zelnar::PointList, zelnar::Vec3>::cast(src, policy, parent);
    }
};

template <> struct type_caster<zelnar::bindings::Real> {
    PYBIND11_TYPE_CASTER(zelnar::bindings::Real, make_caster<double>::name);

    bool load(handle src, bool) { return zelnar::bindings::read_float(src.ptr(), value.value); }

    static handle cast(zelnar::bindings::Real src, return_value_policy, handle) {
        return PyFloat_FromDouble(src.value);
    }
};

} // namespace pybind11::detail
