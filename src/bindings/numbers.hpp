// The number rules of the module's arguments.
//
// Float rule (coordinates, cutoff, radius): the interpreter's float
// conversion (float, int, bool, __float__, __index__); where that raises and
// the object supports the number protocol, float() is tried once more. str,
// bytes, None and ints too large for a double fail.
//
// Index rule (items of ignore_indices): floats fail even when whole; an int,
// a bool or an object with __index__ gives its value, and where that raises
// and the object supports the number protocol, int() is tried once more; the
// value must fit a signed 32-bit integer.
//
// Both follow pybind11's converting casts of double and int32_t step by step,
// except that an exception that must not be swallowed (python_errors.hpp)
// propagates from either attempt instead of turning into a failed match.
#pragma once

#include <Python.h>

#include <cstdint>

#include <pybind11/pybind11.h>

#include "bindings/python_errors.hpp"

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

// The float rule; false where the object does not convert.
inline bool read_float(PyObject* src, double& out) {
    double value = PyFloat_AsDouble(src);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        drop_conversion_error();
        if (PyNumber_Check(src) == 0) {
            return false;
        }
        PyObject* converted = PyNumber_Float(src);
        if (converted == nullptr) {
            drop_conversion_error();
            return false;
        }
        // float() returns a float, whose value reads without failing.
        value = PyFloat_AsDouble(converted);
        Py_DECREF(converted);
    }
    out = value;
    return true;
}

// The index rule; false where the object does not convert.
inline bool read_index(PyObject* src, std::int32_t& out, bool retry = true) {
    if (PyFloat_Check(src)) {
        return false;
    }
    const long value = PyLong_AsLong(src);
    const bool raised = value == -1 && PyErr_Occurred() != nullptr;
    if (raised) {
        drop_conversion_error();
        if (!retry || PyNumber_Check(src) == 0) {
            return false;
        }
        PyObject* converted = PyNumber_Long(src);
        if (converted == nullptr) {
            drop_conversion_error();
            return false;
        }
        const bool ok = read_index(converted, out, false);
        Py_DECREF(converted);
        return ok;
    }
    if (value != static_cast<std::int32_t>(value)) {
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

} // namespace zelnar::bindings
