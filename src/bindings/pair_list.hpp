// The Python result of the neighbour search: a list of (i, j, distance)
// tuples, grown as the search hands over its pairs a chunk at a time, so
// that no native copy of the whole result is ever held beside the list.
//
// Each tuple is untracked by the cyclic collector (it holds only ints and
// floats, so it can never be part of a cycle), and each index's int object
// is made once and shared. The list itself stays untracked until it is
// handed over: a long search polls, a poll may run a collection, and a
// collector callback could otherwise find the half-built list through
// gc.get_objects() and change it under the builder. Running out of memory
// raises MemoryError itself; the partial list is freed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "bindings/python_errors.hpp"
#include "core/vec3.hpp"

namespace zelnar::bindings {

using PairList = pybind11::typing::List<pybind11::typing::Tuple<int, int, double>>;

class PairListBuilder {
  public:
    // Indices of the pairs lie in 0 .. points - 1.
    explicit PairListBuilder(std::size_t points)
        : index_objects_(points), list_(new_hidden_list(0)) {}

    void append(std::span<const NeighborPair> pairs) {
        if (PyList_GET_SIZE(list_.ptr()) == 0) {
            // The first chunk sets the list's size exactly: a result that
            // fits one chunk (every small search) is never resized.
            PairList first = new_hidden_list(pairs.size());
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                prefetch(pairs, k);
                PyObject* entry = make_entry(pairs[k]);
                if (entry == nullptr) {
                    // GCOVR_EXCL_START: memory ran out at exactly this tuple; the
                    // memory tests run out later, while the list grows.
                    first.release().dec_ref();
                    fail();
                    // GCOVR_EXCL_STOP
                }
                PyList_SET_ITEM(first.ptr(), static_cast<Py_ssize_t>(k), entry);
            }
            list_ = std::move(first);
        } else {
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                prefetch(pairs, k);
                PyObject* entry = make_entry(pairs[k]);
                const int failed = entry == nullptr ? -1 : PyList_Append(list_.ptr(), entry);
                Py_XDECREF(entry);
                if (failed != 0) {
                    fail();
                }
            }
        }
        // A long search stays interruptible.
        check_signals();
    }

    // The whole list, now visible to the collector.
    PairList take() {
        PyObject_GC_Track(list_.ptr());
        return std::move(list_);
    }

  private:
    // A new list of `size` empty slots that the collector does not see.
    static PairList new_hidden_list(std::size_t size) {
        auto list =
            pybind11::reinterpret_steal<PairList>(PyList_New(static_cast<Py_ssize_t>(size)));
        if (!list) {
            throw pybind11::error_already_set(); // GCOVR_EXCL_LINE: no memory for the list itself
        }
        PyObject_GC_UnTrack(list.ptr());
        return list;
    }

    // Frees the partial result before the pending exception (most often
    // MemoryError) is taken up, so that taking it up finds memory.
    [[noreturn]] void fail() {
        list_.release().dec_ref();
        index_objects_ = {};
        throw pybind11::error_already_set();
    }

    // Index objects are shared and looked up by index, which jumps about the
    // list of them (most of all where pairs come by ascending i, then j):
    // the slots of pairs a little ahead, and the objects of pairs nearer,
    // are asked for before they are needed.
    void prefetch(std::span<const NeighborPair> pairs, std::size_t k) const {
        constexpr std::size_t slot_ahead = 16;
        constexpr std::size_t object_ahead = 8;
        if (k + slot_ahead < pairs.size()) {
            __builtin_prefetch(&index_objects_[static_cast<std::size_t>(pairs[k + slot_ahead].j)]);
        }
        if (k + object_ahead < pairs.size()) {
            const std::size_t j = static_cast<std::size_t>(pairs[k + object_ahead].j);
            __builtin_prefetch(index_objects_[j].ptr());
        }
    }

    PyObject* index_object(std::int32_t index) {
        pybind11::object& slot = index_objects_[static_cast<std::size_t>(index)];
        if (!slot) {
            slot = pybind11::reinterpret_steal<pybind11::object>(PyLong_FromLong(index));
        }
        return slot.ptr();
    }

    // A new (i, j, distance) tuple, or null with an exception set.
    PyObject* make_entry(const NeighborPair& pair) {
        PyObject* i = index_object(pair.i);
        PyObject* j = index_object(pair.j);
        PyObject* distance = PyFloat_FromDouble(pair.distance);
        PyObject* entry = PyTuple_New(3);
        if (i == nullptr || j == nullptr || distance == nullptr || entry == nullptr) {
            Py_XDECREF(distance);
            Py_XDECREF(entry);
            return nullptr;
        }
        PyTuple_SET_ITEM(entry, 0, Py_NewRef(i));
        PyTuple_SET_ITEM(entry, 1, Py_NewRef(j));
        PyTuple_SET_ITEM(entry, 2, distance);
        PyObject_GC_UnTrack(entry);
        return entry;
    }

    std::vector<pybind11::object> index_objects_;
    PairList list_;
};

} // namespace zelnar::bindings
