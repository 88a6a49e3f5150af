// A block of memory that grows, for results that are handed to Python
// without a copy.
//
// It is a block of malloc's, grown with realloc. With glibc a block above
// its mapping threshold (128 KiB at first, up to 32 MiB as the process frees
// large blocks) is a mapping of its own, which realloc grows with mremap:
// pages move, bytes are not copied. Smaller blocks come from the heap, where
// freed memory is used again without being faulted in afresh. Both were
// measured against alternatives on a result of 2.5 million pairs and one of
// 19.5 million: mappings of this block's own for every block above 256 KiB
// made repeated calls fault in every page anew (up to 1.2 times the search
// with its pairs in a std::vector, where realloc stays within 1.1), and
// transparent huge pages on those mappings made the larger result 2 times
// the search (three times the system time, in compaction).
//
// Running out of memory (or address space, under RLIMIT_AS) throws
// std::bad_alloc; the memory is freed by whoever holds the block last.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelnar::bindings {

class GrowableBlock {
  public:
    GrowableBlock() = default;
    GrowableBlock(const GrowableBlock&) = delete;
    GrowableBlock& operator=(const GrowableBlock&) = delete;
    GrowableBlock(GrowableBlock&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    GrowableBlock& operator=(GrowableBlock&&) = delete;
    ~GrowableBlock() { std::free(data_); }

    void* data() const { return data_; }

    // Makes the block `bytes` long (at least one byte's worth of room),
    // keeping what it holds up to the shorter of the two lengths.
    void resize(std::size_t bytes) {
        void* grown = std::realloc(data_, bytes == 0 ? 1 : bytes);
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        data_ = grown;
    }

  private:
    void* data_ = nullptr;
};

} // namespace zelnar::bindings
