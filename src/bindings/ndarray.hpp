// Points read straight from the memory of a numpy array.
//
// Only exact numpy.ndarray objects qualify (subclasses such as np.matrix or
// masked arrays keep the generic path), found by their static type's name,
// so numpy is never imported. The buffer protocol hands over the shape, the
// strides (any order, steps and signs) and the element format; numpy serves
// it in C, without running Python code.
//
// Accepted element types are those whose value the generic path (row by row,
// each element through its float conversion) would give exactly:
// native-endian float64 and float32, and the native integer types of 8 to 64
// bits, converted as C converts them (exact up to 2^53, then rounded to
// nearest). Everything else (complex, float16, long double, bool, object,
// byte-swapped and structured types) keeps the generic path.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/python_errors.hpp"
#include "core/vec3.hpp"

namespace zelnar::bindings {

inline bool is_exact_ndarray(PyObject* obj) {
    const PyTypeObject* type = Py_TYPE(obj);
    // numpy.ndarray is a static type; a class written in Python (a heap type)
    // cannot carry its name.
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
           std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// A buffer held for the duration of one conversion.
class ArrayBuffer {
  public:
    ArrayBuffer(const ArrayBuffer&) = delete;
    ArrayBuffer& operator=(const ArrayBuffer&) = delete;

    // Takes the buffer of an exact ndarray with `ndim` dimensions whose last
    // extent is 3 and whose element type is accepted; otherwise holds none.
    ArrayBuffer(PyObject* obj, int ndim) {
        if (!is_exact_ndarray(obj)) {
            return;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
            // Nothing raised by numpy here says anything about the values;
            // the generic path will meet the same array and report.
            drop_conversion_error();
            return;
        }
        held_ = true;
        if (view_.ndim != ndim || view_.shape[ndim - 1] != 3 || !read_format()) {
            release();
        }
    }

    ~ArrayBuffer() { release(); }

    bool held() const { return held_; }

    // Number of points: rows of a 2-D array, 1 for a 1-D array.
    std::size_t points() const {
        return view_.ndim == 2 ? static_cast<std::size_t>(view_.shape[0]) : 1;
    }

    // Point k.
    Vec3 point(std::size_t k) const {
        const char* row = static_cast<const char*>(view_.buf);
        if (view_.ndim == 2) {
            row += static_cast<Py_ssize_t>(k) * view_.strides[0];
        }
        const Py_ssize_t step = view_.strides[view_.ndim - 1];
        return {read_(row), read_(row + step), read_(row + 2 * step)};
    }

  private:
    using Reader = double (*)(const char*);

    template <class T> static double read_as(const char* p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return static_cast<double>(value);
    }

    template <class T> bool use(std::size_t itemsize) {
        if (itemsize != sizeof(T)) {
            return false;
        }
        read_ = &read_as<T>;
        return true;
    }

    bool read_format() {
        const char* f = view_.format;
        if (f == nullptr || f[0] == '\0' || f[1] != '\0') {
            return false;
        }
        const auto size = static_cast<std::size_t>(view_.itemsize);
        switch (f[0]) {
        case 'd': return use<double>(size);
        case 'f': return use<float>(size);
        case 'b': return use<signed char>(size);
        case 'B': return use<unsigned char>(size);
        case 'h': return use<short>(size);
        case 'H': return use<unsigned short>(size);
        case 'i': return use<int>(size);
        case 'I': return use<unsigned int>(size);
        case 'l': return use<long>(size);
        case 'L': return use<unsigned long>(size);
        case 'q': return use<long long>(size);
        case 'Q': return use<unsigned long long>(size);
        default: return false;
        }
    }

    void release() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    Py_buffer view_{};
    bool held_ = false;
    Reader read_ = nullptr;
};

} // namespace zelnar::bindings
