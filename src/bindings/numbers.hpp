// The number rules of the module's arguments.
//
// Float rule (coordinates, cutoff, radius): the interpreter's float
// conversion (float, int, bool, __float__, __index__); where that raises and
// the object supports the number protocol, float() is tried once more. str,
// bytes, None and ints too large for a double fail.
//
// It follows pybind11's converting cast of double step by step, except that
// an exception that must not be swallowed (core/python_conversion.hpp)
// propagates from either attempt instead of turning into a failed match.
// The index rule of ignore items lives beside that, in the core.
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

} // namespace zelnar::bindings
