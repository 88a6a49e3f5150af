// What the occlusion kernel needs of Python to read its ignore list, and the
// argument conversions of the bindings share: which exceptions a failed
// conversion may swallow, and the index rule of ignore items.
//
// A conversion that fails is normally reported as "this argument does not
// fit" (TypeError, or the cast error of an ignore index), and the exception
// raised inside it is dropped. Some exceptions say nothing about the
// argument: an interrupt (KeyboardInterrupt, SystemExit and every other
// exception outside Exception), MemoryError and RecursionError. They must
// reach the caller unchanged and stop the call at once, without a second
// conversion attempt.
//
// Index rule (items of ignore_indices): floats fail even when whole; an int,
// a bool or an object with __index__ gives its value, and where that raises
// and the object supports the number protocol, int() is tried once more; the
// value must fit a signed 32-bit integer. It follows pybind11's converting
// cast of int32_t step by step, except that an exception that must not be
// swallowed propagates instead of turning into a failed match.
#pragma once

#include <Python.h>

#include <cstdint>

#include <pybind11/pybind11.h>

namespace zelnar {

// True when the pending exception must not be swallowed.
inline bool pending_error_passes_through() {
    PyObject* type = PyErr_Occurred();
    return type != nullptr && (!PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
                               PyErr_GivenExceptionMatches(type, PyExc_MemoryError) ||
                               PyErr_GivenExceptionMatches(type, PyExc_RecursionError));
}

// Drops the pending exception of a failed conversion, or throws it on to
// the caller if it must not be swallowed.
inline void drop_conversion_error() {
    if (pending_error_passes_through()) {
        throw pybind11::error_already_set();
    }
    PyErr_Clear();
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

} // namespace zelnar
