// Interrupts during long conversions. Which exceptions a failed conversion
// may swallow is decided in core/python_conversion.hpp, shared with the
// occlusion kernel.
#pragma once

#include <Python.h>

#include <cstddef>

#include <pybind11/pybind11.h>

#include "core/python_conversion.hpp"

namespace zelnar::bindings {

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
