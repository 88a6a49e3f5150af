// The neighbour search's result as three flat columns (i, j, distance) in
// memory of their own, handed to Python as objects that export the buffer
// protocol: numpy (or memoryview) views them without a copy, and the memory
// lives as long as the last view of it.
//
// The columns grow by half their size (growable_block.hpp: large ones move
// by remapping their pages, not by copying), so the slack is at most half
// the pairs: 24 bytes a pair at the most, 16 once the result is trimmed to
// its size. No Python object exists until the search is over: nothing a
// poll runs (a signal handler, a collector callback) can reach the columns
// being filled. Running out of memory throws std::bad_alloc
// (MemoryError); what was built is freed on every exit.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/growable_block.hpp"
#include "core/vec3.hpp"

namespace zelnar::bindings {

// One column: `size` values of T in a growable block.
template <class T> class Column {
  public:
    std::size_t size() const { return size_; }

    // Room for `extra` more values.
    void reserve_more(std::size_t extra) {
        if (size_ + extra <= capacity_) {
            return;
        }
        std::size_t capacity = capacity_ + capacity_ / 2;
        if (capacity < size_ + extra) {
            capacity = size_ + extra;
        }
        block_.resize(capacity * sizeof(T));
        capacity_ = capacity;
    }

    // Where the next values go: up to the room reserved may be written there,
    // then commit(n) counts the first n of them.
    T* end() const { return static_cast<T*>(block_.data()) + size_; }
    void commit(std::size_t extra) { size_ += extra; }

    // Gives back the slack.
    void trim() {
        if (capacity_ > size_) {
            block_.resize(size_ * sizeof(T));
            capacity_ = size_;
        }
    }

    // Hands the memory over: the column is empty afterwards.
    GrowableBlock release() {
        size_ = capacity_ = 0;
        return std::move(block_);
    }

  private:
    GrowableBlock block_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The three columns of a search's pairs.
struct PairColumns {
    Column<std::int32_t> i;
    Column<std::int32_t> j;
    Column<double> distance;

    // Room for `pairs` more pairs.
    void reserve_more(std::size_t pairs) {
        i.reserve_more(pairs);
        j.reserve_more(pairs);
        distance.reserve_more(pairs);
    }

    void append(std::span<const NeighborPair> pairs) {
        reserve_more(pairs.size());
        std::int32_t* const out_i = i.end();
        std::int32_t* const out_j = j.end();
        double* const out_distance = distance.end();
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            out_i[k] = pairs[k].i;
            out_j[k] = pairs[k].j;
            out_distance[k] = pairs[k].distance;
        }
        i.commit(pairs.size());
        j.commit(pairs.size());
        distance.commit(pairs.size());
    }

    void trim() {
        i.trim();
        j.trim();
        distance.trim();
    }
};

// A flat block of values that Python sees through the buffer protocol (one
// dimension, the format letter of its type, writable), owning its memory.
class ColumnBuffer {
  public:
    template <class T>
    explicit ColumnBuffer(Column<T>& column)
        : size_(column.size()), itemsize_(sizeof(T)),
          format_(pybind11::format_descriptor<T>::format()), block_(column.release()) {}

    std::size_t size() const { return size_; }

    pybind11::buffer_info info() {
        // An empty column has no memory of its own; a view still needs an
        // address.
        static double nothing = 0.0;
        void* data = size_ > 0 ? block_.data() : &nothing;
        return pybind11::buffer_info(data, static_cast<Py_ssize_t>(itemsize_), format_, 1,
                                     {static_cast<Py_ssize_t>(size_)},
                                     {static_cast<Py_ssize_t>(itemsize_)}, false);
    }

  private:
    std::size_t size_;
    std::size_t itemsize_;
    std::string format_;
    GrowableBlock block_;
};

} // namespace zelnar::bindings
