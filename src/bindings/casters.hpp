// Argument and result conversions for the module's shared types.
//
// Vec3 and PointList accept exactly what pybind11's stock std::array and
// std::vector casters accept, with the same signature text and the same
// errors. A fast path reads exact lists and tuples of exact floats and ints
// directly; it runs no Python code, so handing everything else to the stock
// casters is unobservable.
// Exact lists are walked by index with the size re-read at every step, like
// the list's own iterator, so an item whose conversion resizes the list
// being read cannot cause a stale read.
//
// The NeighborPair result is built directly as a list of (int, int, float)
// tuples. Each tuple is untracked by the cyclic collector (it holds only ints
// and floats, so it can never be part of a cycle), and each index's int
// object is made once and shared.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/vec3.hpp"

namespace zelnar::bindings {

// An exact float or exact int, read without running Python code.
inline bool read_plain_number(PyObject* item, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        const double value = PyLong_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return false;
        }
        out = value;
        return true;
    }
    return false;
}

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

} // namespace zelnar::bindings

namespace pybind11::detail {

template <> struct type_caster<zelnar::Vec3> {
    using stock = array_caster<zelnar::Vec3, double, false, 3>;

    PYBIND11_TYPE_CASTER(zelnar::Vec3, stock::name);

    bool load(handle src, bool convert) {
        if (zelnar::bindings::read_plain_vec3(src.ptr(), value)) {
            return true;
        }
        stock conv;
        if (!conv.load(src, convert)) {
            return false;
        }
        value = static_cast<zelnar::Vec3&>(conv);
        return true;
    }

    static handle cast(const zelnar::Vec3& src, return_value_policy policy, handle parent) {
        return stock::cast(src, policy, parent);
    }
};

template <> struct type_caster<zelnar::PointList> : list_caster<zelnar::PointList, zelnar::Vec3> {
    using stock = list_caster<zelnar::PointList, zelnar::Vec3>;

    bool load(handle src, bool convert) {
        PyObject* obj = src.ptr();
        if (PyList_CheckExact(obj)) {
            value.clear();
            value.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
            // The size is re-read each step: converting an item may run code
            // that resizes this very list.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
                if (!load_point(PyList_GET_ITEM(obj, i), convert)) {
                    return false;
                }
            }
            return true;
        }
        if (PyTuple_CheckExact(obj)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            value.clear();
            value.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!load_point(PyTuple_GET_ITEM(obj, i), convert)) {
                    return false;
                }
            }
            return true;
        }
        return stock::load(src, convert);
    }

  private:
    bool load_point(PyObject* item, bool convert) {
        zelnar::Vec3 point;
        if (!zelnar::bindings::read_plain_vec3(item, point)) {
            // Hold the item: its conversion may drop the container's reference.
            const auto held = reinterpret_borrow<object>(item);
            make_caster<zelnar::Vec3> conv;
            if (!conv.load(held, convert)) {
                return false;
            }
            point = cast_op<zelnar::Vec3&>(conv);
        }
        value.push_back(point);
        return true;
    }
};

template <> struct type_caster<std::vector<zelnar::NeighborPair>> {
    PYBIND11_TYPE_CASTER(std::vector<zelnar::NeighborPair>,
                         const_name("list[tuple[int, int, float]]"));

    // Result only: Python never passes pairs in.
    bool load(handle, bool) { return false; }

    static handle cast(const std::vector<zelnar::NeighborPair>& pairs, return_value_policy,
                       handle) {
        std::int32_t largest = -1;
        for (const zelnar::NeighborPair& pair : pairs) {
            largest = pair.j > largest ? pair.j : largest;
        }
        // One int object per point index, made on first use and shared.
        std::vector<object> index_objects(static_cast<std::size_t>(largest + 1));
        const auto index_object = [&](std::int32_t index) -> PyObject* {
            object& slot = index_objects[static_cast<std::size_t>(index)];
            if (!slot) {
                slot = reinterpret_steal<object>(PyLong_FromLong(index));
            }
            return slot.ptr();
        };

        auto list = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
        if (!list) {
            return handle();
        }
        Py_ssize_t position = 0;
        for (const zelnar::NeighborPair& pair : pairs) {
            PyObject* i = index_object(pair.i);
            PyObject* j = index_object(pair.j);
            PyObject* distance = PyFloat_FromDouble(pair.distance);
            PyObject* entry = PyTuple_New(3);
            if (i == nullptr || j == nullptr || distance == nullptr || entry == nullptr) {
                Py_XDECREF(distance);
                Py_XDECREF(entry);
                return handle();
            }
            PyTuple_SET_ITEM(entry, 0, Py_NewRef(i));
            PyTuple_SET_ITEM(entry, 1, Py_NewRef(j));
            PyTuple_SET_ITEM(entry, 2, distance);
            PyObject_GC_UnTrack(entry);
            PyList_SET_ITEM(list.ptr(), position++, entry);
        }
        return list.release();
    }
};

} // namespace pybind11::detail
