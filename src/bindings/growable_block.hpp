// A block of memory that grows without copying what it holds, for results
// that are handed to Python without a copy.
//
// Blocks below 2 MiB come from malloc and grow with realloc: the heap hands
// back memory that earlier calls freed, already faulted in. On Linux a block
// of 2 MiB or more is a mapping of its own that grows and shrinks with
// mremap, which moves pages, never bytes, whatever malloc's thresholds have
// become (glibc serves blocks of up to 32 MiB from the heap once large ones
// have been freed, and grows those by copying). Elsewhere every block comes
// from realloc, whose large blocks the system maps too.
//
// Measured on results of 0.2, 2.5 and 19.5 million pairs against the search
// with its pairs in a std::vector: mappings from 256 KiB on made the small
// result fault in every page anew on every call; realloc alone copied the
// middle one as it grew; transparent huge pages (madvise on aligned
// mappings) made the largest 2 times the search, with three times the
// system time, so the plain pages stay.
//
// Running out of memory (or address space, under RLIMIT_AS) throws
// std::bad_alloc; the memory is freed by whoever holds the block last.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zelnar::bindings {

class GrowableBlock {
  public:
    GrowableBlock() = default;
    GrowableBlock(const GrowableBlock&) = delete;
    GrowableBlock& operator=(const GrowableBlock&) = delete;
    GrowableBlock(GrowableBlock&& other) noexcept
        : data_(other.data_), bytes_(other.bytes_), mapped_(other.mapped_) {
        other.data_ = nullptr;
        other.bytes_ = 0;
        other.mapped_ = false;
    }
    GrowableBlock& operator=(GrowableBlock&&) = delete;
    ~GrowableBlock() { free_memory(); }

    void* data() const { return data_; }

    // Makes the block `bytes` long (at least one byte's worth of room),
    // keeping what it holds up to the shorter of the two lengths.
    void resize(std::size_t bytes) {
#if defined(__linux__)
        constexpr std::size_t mapped_from = std::size_t{1} << 21;
        if (mapped_ || bytes >= mapped_from) {
            resize_mapping(bytes);
            return;
        }
#endif
        void* grown = std::realloc(data_, bytes == 0 ? 1 : bytes);
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        data_ = grown;
        bytes_ = bytes;
    }

  private:
    void free_memory() {
#if defined(__linux__)
        if (mapped_) {
            munmap(data_, bytes_);
            return;
        }
#endif
        std::free(data_);
    }

#if defined(__linux__)
    void resize_mapping(std::size_t bytes) {
        static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        bytes = bytes == 0 ? page : (bytes + page - 1) / page * page;
        if (bytes == bytes_) {
            return;
        }
        if (!mapped_) {
            void* fresh =
                mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (fresh == MAP_FAILED) {
                throw std::bad_alloc();
            }
            if (bytes_ > 0) {
                std::memcpy(fresh, data_, bytes_ < bytes ? bytes_ : bytes);
            }
            std::free(data_);
            data_ = fresh;
            bytes_ = bytes;
            mapped_ = true;
            return;
        }
        void* moved = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = moved;
        bytes_ = bytes;
    }
#endif

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

} // namespace zelnar::bindings
