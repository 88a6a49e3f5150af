// Memory for many lists of pairs that grow side by side (the parts of the
// fine grid's pairs, fine_pair_order.hpp): each list in chunks carved from
// large blocks.
//
// Thousands of lists written a pair at a time each keep a page of their own
// in use, more pages than the processor's address cache covers, so that
// nearly every write would first look its page up in memory. Blocks from
// 2 MiB on are aligned to 2 MiB and offered to the system as huge pages
// (madvise, on Linux; elsewhere they are ordinary memory), a few of which
// cover all the lists. Blocks start at 256 KiB and double, up to 64 MiB, so
// that a small search takes no more than it uses.
//
// The k-th chunk of a list holds 16 << k pairs: a list of n pairs takes
// fewer than 2n places, and grows without being copied. Everything goes
// back when the arena does.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/neighbor_pairs.hpp"

namespace zelnar {

namespace {

class PairArena {
  public:
    PairArena() = default;
    PairArena(const PairArena&) = delete;
    PairArena& operator=(const PairArena&) = delete;
    PairArena(PairArena&& other) noexcept { *this = std::move(other); }
    PairArena& operator=(PairArena&& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(next_, other.next_);
        std::swap(left_, other.left_);
        std::swap(block_size_, other.block_size_);
        return *this;
    }
    ~PairArena() = default;

    // Room for `count` pairs, left uninitialised.
    NeighborPair* take(std::size_t count) {
        const std::size_t bytes = count * sizeof(NeighborPair);
        if (bytes > left_) {
            new_block(bytes);
        }
        auto* room = reinterpret_cast<NeighborPair*>(next_);
        next_ += bytes;
        left_ -= bytes;
        return room;
    }

  private:
    static constexpr std::size_t huge_page = std::size_t{2} << 20;

    struct Release {
        void operator()(unsigned char* block) const { std::free(block); }
    };

    void new_block(std::size_t bytes) {
        std::size_t size = std::max(block_size_, bytes);
        block_size_ = std::min(block_size_ * 2, std::size_t{64} << 20);
        void* block = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (size >= huge_page) {
            size = (size + huge_page - 1) / huge_page * huge_page;
            block = std::aligned_alloc(huge_page, size);
            if (block != nullptr) {
                // Only advice: where the system has no huge pages to give,
                // the block stays in ordinary pages.
                madvise(block, size, MADV_HUGEPAGE);
            }
        } else {
            block = std::malloc(size);
        }
#else
        // No huge pages to ask for (nor aligned_alloc in older macOS
        // targets): ordinary memory.
        block = std::malloc(size);
#endif
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        blocks_.emplace_back(static_cast<unsigned char*>(block));
        next_ = static_cast<unsigned char*>(block);
        left_ = size;
    }

    std::vector<std::unique_ptr<unsigned char, Release>> blocks_;
    unsigned char* next_ = nullptr; // the current block's unused end
    std::size_t left_ = 0;
    std::size_t block_size_ = std::size_t{256} << 10;
};

// A list of pairs in chunks that a PairArena owns.
class ChunkedPairs {
  public:
    std::size_t size() const {
        return chunks_.empty() ? 0
                               : chunk_start(chunks_.size() - 1) +
                                     static_cast<std::size_t>(next_ - chunks_.back());
    }

    void push_back(const NeighborPair& pair, PairArena& arena) {
        if (next_ == end_) {
            const std::size_t count = std::size_t{16} << chunks_.size();
            chunks_.push_back(arena.take(count));
            next_ = chunks_.back();
            end_ = next_ + count;
        }
        *next_++ = pair;
    }

    // f(pairs, count) for the pairs [first, last), a chunk's piece at a
    // time.
    template <class F> void for_each_piece(std::size_t first, std::size_t last, F f) const {
        while (first < last) {
            const auto k = static_cast<std::size_t>(std::bit_width((first >> 4) + 1) - 1);
            const std::size_t start = chunk_start(k);
            const std::size_t end = std::min(last, start + (std::size_t{16} << k));
            f(chunks_[k] + (first - start), end - first);
            first = end;
        }
    }

  private:
    // Where the k-th chunk starts in the list: after 16 (2^k - 1) pairs.
    static std::size_t chunk_start(std::size_t k) { return 16 * ((std::size_t{1} << k) - 1); }

    std::vector<NeighborPair*> chunks_;
    NeighborPair* next_ = nullptr; // where the next pair goes
    NeighborPair* end_ = nullptr;  // the last chunk's end
};

} // namespace

} // namespace zelnar
