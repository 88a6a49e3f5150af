// Points read straight from the memory of a numpy array.
//
// Only exact numpy.ndarray objects qualify (subclasses such as np.matrix or
// masked arrays keep the generic path), found by their static type's name,
// so numpy is never imported and no Python code runs.
//
// Accepted element types are those whose value the generic path (row by row,
// each element through its float conversion) would give exactly:
// native-endian float64 and float32 (native order implied, or named as
// ctypes and buffer-protocol arrays name it), and the native integer types
// of 8 to 64 bits, converted as C converts them (exact up to 2^53, then
// rounded to nearest, as Python rounds an int). Everything else (complex, float16, long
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
//
// A long read looks for pending signals between blocks of rows, and a
// signal handler is arbitrary Python code: it may resize the array, set its
// shape, strides or element type in place, or resize the array it views.
// After every such look the headers are read again, and the read goes on
// with the array as it now is, or stops with an exception that names the
// change; it never reads memory the array no longer owns.
//
// That check can only vouch for memory that numpy owns: an array whose
// chain of bases ends at an array that allocated its data. Memory lent by
// any other object (a memoryview, a bytes or bytearray object, mmap, ctypes,
// an object with __array_interface__) may be freed by its owner in ways no
// header shows, so such an array is read in one pass with no look at
// signals: a pending Ctrl-C is heard once it is read.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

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
    int flags;
};

// numpy's flags: the array allocated its data / may be written.
constexpr int ndarray_owndata = 0x0004;
constexpr int ndarray_writeable = 0x0400;
struct DtypeHeader {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
};

// numpy's letter for this machine's byte order when it is named.
constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';

inline bool native_byte_order(const DtypeHeader* dtype) {
    return dtype->byteorder == '=' || dtype->byteorder == '|' || dtype->byteorder == native_order;
}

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
    const char* format = view.format;
    if (format != nullptr && (*format == native_order || *format == '=' || *format == '@')) {
        ++format;
    }
    bool same = view.buf == array->data && view.ndim == array->nd && format != nullptr &&
                format[0] == dtype->type && format[1] == '\0' && native_byte_order(dtype) &&
                (view.readonly != 0) == ((array->flags & ndarray_writeable) == 0);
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
    if (!native_byte_order(dtype)) {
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

// Whether obj is a numpy.ndarray or an instance of a subclass of it.
inline bool is_ndarray(PyObject* obj) {
    for (const PyTypeObject* type = Py_TYPE(obj); type != nullptr; type = type->tp_base) {
        if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
            std::strcmp(type->tp_name, "numpy.ndarray") == 0) {
            return true;
        }
    }
    return false;
}

// Whether the memory that `obj` reads is numpy's own: every base down its
// chain is an ndarray and the last one allocated its data. Only then can
// the headers of the chain tell whether that memory is still there.
inline bool memory_owned_by_numpy(PyObject* obj) {
    const auto* array = reinterpret_cast<const NdarrayHeader*>(obj);
    while (array->base != nullptr) {
        if (!is_ndarray(array->base)) {
            return false;
        }
        array = reinterpret_cast<const NdarrayHeader*>(array->base);
    }
    return (array->flags & ndarray_owndata) != 0;
}

constexpr const char* views_moved = "numpy array changed while it was read: the memory of the "
                                    "array it views was reallocated or reshaped";

// What a Python signal handler (or any code a poll runs) could change under
// a reader: the header of the array being read (data pointer, shape,
// strides, element type), and the headers of the arrays whose memory it
// views, down its chain of bases. A view's own header stays as it was when
// the array it views is resized (numpy's resize with refcheck=False), yet
// its memory is gone: only the base's header shows it.
class ArrayState {
  public:
    explicit ArrayState(PyObject* obj) : own_(header_words(obj)), bases_(base_words(obj)) {}

    bool own_header_same(PyObject* obj) const { return header_words(obj) == own_; }
    bool bases_same(PyObject* obj) const { return base_words(obj) == bases_; }

  private:
    using Words = std::vector<std::uintptr_t>;

    static void append_header(PyObject* obj, Words& out) {
        const auto* array = reinterpret_cast<const NdarrayHeader*>(obj);
        const auto* dtype = reinterpret_cast<const DtypeHeader*>(array->descr);
        out.push_back(reinterpret_cast<std::uintptr_t>(array->data));
        out.push_back(static_cast<std::uintptr_t>(array->nd));
        for (int k = 0; k < array->nd; ++k) {
            out.push_back(static_cast<std::uintptr_t>(array->dimensions[k]));
            out.push_back(static_cast<std::uintptr_t>(array->strides[k]));
        }
        out.push_back(reinterpret_cast<std::uintptr_t>(dtype));
        out.push_back(static_cast<unsigned char>(dtype->type));
        out.push_back(static_cast<unsigned char>(dtype->byteorder));
    }

    static Words header_words(PyObject* obj) {
        Words out;
        append_header(obj, out);
        return out;
    }

    // Each array holds a reference to its base, so the chain lives as long
    // as the array being read.
    static Words base_words(PyObject* obj) {
        Words out;
        for (PyObject* base = reinterpret_cast<const NdarrayHeader*>(obj)->base;
             base != nullptr && is_ndarray(base);
             base = reinterpret_cast<const NdarrayHeader*>(base)->base) {
            append_header(base, out);
        }
        return out;
    }

    Words own_;
    Words bases_;
};

// A look at pending signals while the generic path reads `obj` item by item
// (an ndarray subclass, an element type not read directly). numpy checks an
// array's own shape on every item, but not whether the memory it views is
// still there: an array over memory numpy cannot vouch for is read with no
// look at all, and one whose views' memory a handler moved ends the call.
inline void check_signals_reading(PyObject* obj) {
    if (!is_ndarray(obj)) {
        check_signals();
        return;
    }
    if (!memory_owned_by_numpy(obj)) {
        return;
    }
    const ArrayState before(obj);
    check_signals();
    if (!before.bases_same(obj)) {
        throw pybind11::value_error(views_moved);
    }
}

// The shape and type code of an array, as "(2, 3) of 'd'".
inline std::string describe_array(PyObject* obj) {
    const auto* array = reinterpret_cast<const NdarrayHeader*>(obj);
    std::string text = "(";
    for (int k = 0; k < array->nd; ++k) {
        text += (k == 0 ? "" : ", ") + std::to_string(array->dimensions[k]);
    }
    text += array->nd == 1 ? ",)" : ")";
    return text + " of '" + reinterpret_cast<const DtypeHeader*>(array->descr)->type + "'";
}

// The array `obj` as it reads after a poll that changed it, or an exception
// that names the change: reading goes on with the new header where the
// array still holds rows of three elements of a type read directly, and at
// least the `read` points already taken from it. Where the memory of an
// array it views was reallocated, its own header may look unchanged but
// points at freed memory: that always ends the call.
inline ArrayPoints reread_array(PyObject* obj, const ArrayState& before, std::size_t read,
                                const std::string& was) {
    if (!before.bases_same(obj)) {
        throw pybind11::value_error(views_moved);
    }
    ArrayPoints now{};
    const std::string change =
        "numpy array changed while it was read: " + was + " became " + describe_array(obj);
    if (!array_points(obj, 2, now)) {
        throw pybind11::type_error(change + ", which is not an (n, 3) array of a numeric type");
    }
    if (now.count < read) {
        throw pybind11::value_error(change + ", fewer than the " + std::to_string(read) +
                                    " points already read");
    }
    return now;
}

// Appends all points of the array `obj` (read into `a`), in order. Between
// blocks of an array over numpy's own memory it looks for pending signals,
// whose handlers may change the array: the header is then read again
// before the next block (reread_array). Any other array is read in one
// block: nothing can run Python code while it is read.
inline void append_points(PyObject* obj, ArrayPoints a, PointList& out) {
    const std::size_t first = out.size();
    out.reserve(first + a.count);
    std::size_t k = 0;
    while (k < a.count) {
        // Asked again after every look: a handler may have given the array
        // other memory.
        const std::size_t end =
            memory_owned_by_numpy(obj) ? std::min(a.count, k + signal_check_interval) : a.count;
        with_element_type(a.element, [&]<class T>() {
            const char* row = a.data + static_cast<Py_ssize_t>(k) * a.row_stride;
            for (; k < end; ++k, row += a.row_stride) {
                out.push_back(read_point<T>(row, a.column_stride));
            }
        });
        if (k == a.count) {
            break;
        }
        const ArrayState before(obj);
        const std::string was = describe_array(obj);
        check_signals();
        if (!before.own_header_same(obj) || !before.bases_same(obj)) {
            a = reread_array(obj, before, k, was);
            out.reserve(first + a.count);
        }
    }
}

} // namespace zelnar::bindings
