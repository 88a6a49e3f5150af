// A block of memory that grows without copying what it holds, for results
// that are handed to Python without a copy.
//
// Small blocks come from malloc and grow with realloc. On Linux a block of
// 256 KiB or more is a mapping of its own, grown a whole number of 2 MiB
// huge pages at a time and aligned to them, that asks for transparent huge
// pages; it grows by moving its pages into a larger such mapping with
// mremap (pages move, bytes are not copied), and shrinks to the small pages
// it needs. A result of millions of pairs otherwise spent two thirds as long
// faulting in its fresh 4 KiB pages, one by one, as the search took to find
// them (10,000 faults for 2.5 million pairs); huge pages take 512 times
// fewer. Elsewhere
// every block comes from realloc, whose large blocks the system maps too.
//
// Running out of memory (or address space, under RLIMIT_AS) throws
// std::bad_alloc; the memory is freed by whoever holds the block last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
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
    std::size_t bytes() const { return bytes_; }

    // Makes the block `bytes` long (at least one byte's worth of room),
    // keeping what it holds up to the shorter of the two lengths.
    void resize(std::size_t bytes) {
#if defined(__linux__)
        constexpr std::size_t huge = std::size_t{1} << 21;
        constexpr std::size_t mapped_from = std::size_t{1} << 18;
        if (mapped_ || bytes >= mapped_from) {
            resize_mapping(bytes, huge);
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
    // A fresh mapping of `bytes` (a multiple of `huge`) that starts on a
    // multiple of `huge`: only aligned stretches can be huge pages, and only
    // aligned ones move between mappings as whole huge pages.
    static void* map_aligned(std::size_t bytes, std::size_t huge) {
        void* raw =
            mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto first = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t start = (first + huge - 1) & ~(std::uintptr_t{huge} - 1);
        const std::size_t head = start - first;
        if (head > 0) {
            munmap(raw, head);
        }
        if (huge - head > 0) {
            munmap(reinterpret_cast<void*>(start + bytes), huge - head);
        }
        madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(start);
    }

    void resize_mapping(std::size_t bytes, std::size_t huge) {
        if (mapped_ && bytes <= bytes_) {
            // Shrinking gives back whole small pages beyond the end.
            constexpr std::size_t page = 4096;
            bytes = bytes == 0 ? page : (bytes + page - 1) / page * page;
            if (bytes < bytes_) {
                munmap(static_cast<char*>(data_) + bytes, bytes_ - bytes);
                bytes_ = bytes;
            }
            return;
        }
        bytes = (bytes + huge - 1) / huge * huge;
        void* fresh = map_aligned(bytes, huge);
        if (!mapped_) {
            if (bytes_ > 0) {
                std::memcpy(fresh, data_, bytes_);
            }
            std::free(data_);
        } else if (mremap(data_, bytes_, bytes_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) ==
                   MAP_FAILED) {
            munmap(fresh, bytes);
            throw std::bad_alloc();
        }
        data_ = fresh;
        bytes_ = bytes;
        mapped_ = true;
    }
#endif

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

} // namespace zelnar::bindings
