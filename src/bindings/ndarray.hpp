// Points read straight from the memory of a numpy array.
//
// Only exact numpy.ndarray objects qualify (subclasses such as np.matrix or
// masked arrays keep the generic path), found by their static type's name,
// so numpy is never imported and no Python code runs.
//
// Accepted element types are those whose value the generic path (row by row,
// each element through its float conversion) would give exactly:
// native-endian float64 and float32, and the native integer types of 8 to 64
// bits, converted as C converts them (exact up to 2^53, then rounded to
// nearest, as Python rounds an int). Everything else (complex, float16, long
// double, bool, object, byte-swapped and structured types) keeps the generic
// path.
//
// The shape, strides, data pointer and element type are read from the
// array's object header, whose leading fields are numpy's public C layout
// (what its PyArray_DATA, PyArray_DIMS, ... macros read). The buffer protocol
// would give the same, but numpy rebuilds a format string on every request,
// which costs more than a small call's whole work. The layout is checked
// once per process against the buffer protocol; should it ever disagree,
// arrays keep the generic path.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/python_errors.hpp"
#include "core/vec3.hpp"

namespace zelnar::bindings {

// The leading fields of numpy's array object and dtype object.
struct NdarrayHeader {
    PyObject ob_base;
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
};
struct DtypeHeader {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
};

// The element types read directly, by numpy's one-letter type code (the
// buffer protocol's format letter for native types).
enum class Element { none, f64, f32, i8, u8, i16, u16, i32, u32, il, ul, i64, u64 };

inline Element element_of(char type) {
    switch (type) {
    case 'd':
        return Element::f64;
    case 'f':
        return Element::f32;
    case 'b':
        return Element::i8;
    case 'B':
        return Element::u8;
    case 'h':
        return Element::i16;
    case 'H':
        return Element::u16;
    case 'i':
        return Element::i32;
    case 'I':
        return Element::u32;
    case 'l':
        return Element::il;
    case 'L':
        return Element::ul;
    case 'q':
        return Element::i64;
    case 'Q':
        return Element::u64;
    default:
        return Element::none;
    }
}

// An array's points: count rows of three elements.
struct ArrayPoints {
    const char* data;
    std::size_t count;
    Py_ssize_t row_stride;
    Py_ssize_t column_stride;
    Element element;
};

inline bool is_exact_ndarray(PyObject* obj) {
    const PyTypeObject* type = Py_TYPE(obj);
    // numpy.ndarray is a static type; a class written in Python (a heap type)
    // cannot carry its name.
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
           std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// Whether the header layout above is numpy's, checked against the buffer
// protocol on the first array seen.
inline bool header_layout_holds(PyObject* obj) {
    static PyTypeObject* checked = nullptr;
    static bool holds = false;
    if (checked == Py_TYPE(obj)) {
        return holds;
    }
    Py_buffer view{};
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        // GCOVR_EXCL_START: every numpy array of these element types exports
        // a read-only record buffer; kept for an object that only looks like one.
        PyErr_Clear();
        return false;
        // GCOVR_EXCL_STOP
    }
    const auto* array = reinterpret_cast<const NdarrayHeader*>(obj);
    const auto* dtype = reinterpret_cast<const DtypeHeader*>(array->descr);
    bool same = view.buf == array->data && view.ndim == array->nd && view.format != nullptr &&
                view.format[0] == dtype->type && view.format[1] == '\0' &&
                (dtype->byteorder == '=' || dtype->byteorder == '|');
    for (int k = 0; same && k < view.ndim; ++k) {
        same = view.shape[k] == array->dimensions[k] && view.strides[k] == array->strides[k];
    }
    PyBuffer_Release(&view);
    if (!same) {
        // Not settled: the next array is checked again (an element type
        // whose buffer letter differs from its type letter lands here on
        // every call, and only ever costs that check).
        return false; // GCOVR_EXCL_LINE: no such element type on the platforms tested here
    }
    checked = Py_TYPE(obj);
    holds = true;
    return true;
}

// The points of an exact ndarray of `ndim` dimensions (2: a point list, 1: a
// point) whose last extent is 3 and whose element type is accepted.
inline bool array_points(PyObject* obj, int ndim, ArrayPoints& out) {
    if (!is_exact_ndarray(obj)) {
        return false;
    }
    const auto* array = reinterpret_cast<const NdarrayHeader*>(obj);
    if (array->nd != ndim || array->dimensions[ndim - 1] != 3) {
        return false;
    }
    const auto* dtype = reinterpret_cast<const DtypeHeader*>(array->descr);
    if (dtype->byteorder != '=' && dtype->byteorder != '|') {
        return false;
    }
    const Element element = element_of(dtype->type);
    if (element == Element::none || !header_layout_holds(obj)) {
        return false;
    }
    out.data = array->data;
    out.count = ndim == 2 ? static_cast<std::size_t>(array->dimensions[0]) : 1;
    out.row_stride = ndim == 2 ? array->strides[0] : 0;
    out.column_stride = array->strides[ndim - 1];
    out.element = element;
    return true;
}

template <class T> double read_element(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

// Calls f.template operator()<T>() with T the array's element type.
template <class F> decltype(auto) with_element_type(Element element, F&& f) {
    switch (element) {
    case Element::f32:
        return f.template operator()<float>();
    case Element::i8:
        return f.template operator()<std::int8_t>();
    case Element::u8:
        return f.template operator()<std::uint8_t>();
    case Element::i16:
        return f.template operator()<std::int16_t>();
    case Element::u16:
        return f.template operator()<std::uint16_t>();
    case Element::i32:
        return f.template operator()<std::int32_t>();
    case Element::u32:
        return f.template operator()<std::uint32_t>();
    case Element::il:
        return f.template operator()<long>();
    case Element::ul:
        return f.template operator()<unsigned long>();
    case Element::i64:
        return f.template operator()<long long>();
    case Element::u64:
        return f.template operator()<unsigned long long>();
    case Element::f64:
    case Element::none:
        break;
    }
    return f.template operator()<double>();
}

template <class T> Vec3 read_point(const char* row, Py_ssize_t step) {
    return {read_element<T>(row), read_element<T>(row + step), read_element<T>(row + 2 * step)};
}

// Point k of the array.
inline Vec3 point_at(const ArrayPoints& a, std::size_t k) {
    const char* row = a.data + static_cast<Py_ssize_t>(k) * a.row_stride;
    return with_element_type(a.element,
                             [&]<class T>() { return read_point<T>(row, a.column_stride); });
}

// Appends all points of the array, in order.
inline void append_points(const ArrayPoints& a, PointList& out) {
    out.reserve(out.size() + a.count);
    with_element_type(a.element, [&]<class T>() {
        const char* row = a.data;
        for (std::size_t k = 0; k < a.count; ++k, row += a.row_stride) {
            out.push_back(read_point<T>(row, a.column_stride));
            if ((k + 1) % signal_check_interval == 0) {
                check_signals();
            }
        }
    });
}

} // namespace zelnar::bindings
