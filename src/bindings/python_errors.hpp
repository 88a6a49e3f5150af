// Which Python exceptions a failed argument conversion may swallow.
//
// A conversion that fails is normally reported as "this argument does not
// fit" (TypeError, or the cast error of an ignore index), and the exception
// raised inside it is dropped. Some exceptions say nothing about the
// argument: an interrupt (KeyboardInterrupt, SystemExit and every other
// exception outside Exception), MemoryError and RecursionError. They must
// reach the caller unchanged and stop the call at once, without a second
// conversion attempt.
#pragma once

#include <Python.h>

#include <cstddef>

#include <pybind11/pybind11.h>

namespace zelnar::bindings {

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

// Points converted between two looks at pending signals.
constexpr std::size_t signal_check_interval = std::size_t{1} << 16;

// Lets a pending Ctrl-C (or another signal handler's exception) end a long
// conversion that runs no Python code of its own.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

} // namespace zelnar::bindings
