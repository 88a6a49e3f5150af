// Sorting for the neighbour search: keys read as 16-bit digits (short keys
// of few items as 11-bit ones), with work counted on a WorkMeter so that a
// long sort can be interrupted.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// Items fewer than this go through std::sort, which beats clearing the
// radix counts for them.
constexpr std::size_t few_items = std::size_t{1} << 13;

// Whether sort_by_digits sorts n items by comparison alone, so that their
// order before it does not matter where `less` is a total order.
bool sorted_by_comparison(std::size_t n) {
    return n < few_items;
}

// sort_by_digits for wide keys: split by the most significant digit that
// the items do not all share, then each part of few items by std::sort and
// each larger one the same way by the digits below. Keys of many digits
// (wide fine keys, a duplicate hunt with a tight tolerance) are far fewer
// than their digits could tell apart, so that parts become small after a
// digit or two (two passes each, a count and a move), where the LSD sort
// would move every item once per digit. At worst (parts that stay large
// down to the last digits) each item is moved once per digit, as there; a
// part just below few_items costs a comparison sort instead, some dozen
// comparisons an item. (Keys of a few digits, such as cell keys, whose top
// digits split them into such parts, keep the LSD sort.)
template <int Digits, int Bits, class T, class Digit, class Less>
void sort_by_top_digits(std::vector<T>& items, Digit digit, Less less, WorkMeter& meter) {
    constexpr std::size_t values = std::size_t{1} << Bits;
    struct Part {
        std::size_t begin, end;
        int d; // the digit to split by next
    };
    std::vector<Part> todo{{0, items.size(), Digits - 1}};
    std::vector<std::uint32_t> count = filled<std::uint32_t>(values, meter);
    std::vector<T> scratch;
    while (!todo.empty()) {
        const Part part = todo.back();
        todo.pop_back();
        const std::size_t size = part.end - part.begin;
        if (size < few_items || part.d < 0) {
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(part.begin),
                      items.begin() + static_cast<std::ptrdiff_t>(part.end), less);
            meter.add(size * 16);
            continue;
        }
        std::fill(count.begin(), count.end(), 0);
        meter.add(values);
        in_blocks(size, meter, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = part.begin + first; k < part.begin + last; ++k) {
                ++count[digit(items[k], part.d)];
            }
        });
        if (count[digit(items[part.begin], part.d)] == size) {
            todo.push_back({part.begin, part.end, part.d - 1});
            continue;
        }
        std::uint32_t total = 0;
        for (std::size_t v = 0; v < values; ++v) {
            const std::uint32_t here = count[v];
            count[v] = total;
            if (here > 1) {
                todo.push_back({part.begin + total, part.begin + total + here, part.d - 1});
            }
            total += here;
        }
        if (scratch.size() < size) {
            scratch = filled<T>(size, meter);
        }
        in_blocks(size, meter, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = part.begin + first; k < part.begin + last; ++k) {
                scratch[count[digit(items[k], part.d)]++] = items[k];
            }
        });
        in_blocks(size, meter, [&](std::size_t first, std::size_t last) {
            std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(first),
                      scratch.begin() + static_cast<std::ptrdiff_t>(last),
                      items.begin() + static_cast<std::ptrdiff_t>(part.begin + first));
        });
    }
}

// Sorts `items`, stably, by a key of Digits digits of Bits bits,
// digit(item, d) for d = 0 (least significant) to Digits - 1: one pass
// counts every digit's values at once, which also shows the digits that all
// items share (one value counted n times), and each other digit takes one
// pass that moves the items.
template <int Digits, int Bits, class T, class Digit>
void sort_by_low_digits(std::vector<T>& items, Digit digit, WorkMeter& meter) {
    const std::size_t n = items.size();
    if (n < 2) {
        return;
    }
    constexpr std::size_t values = std::size_t{1} << Bits;
    std::vector<std::uint32_t> counts = filled<std::uint32_t>(Digits * values, meter);
    in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            for (int d = 0; d < Digits; ++d) {
                ++counts[static_cast<std::size_t>(d) * values + digit(items[k], d)];
            }
        }
    });
    std::vector<T> scratch = filled<T>(n, meter);
    for (int d = 0; d < Digits; ++d) {
        std::uint32_t* const count = counts.data() + static_cast<std::size_t>(d) * values;
        if (count[digit(items.front(), d)] == n) {
            continue;
        }
        std::uint32_t total = 0;
        for (std::size_t v = 0; v < values; ++v) {
            const std::uint32_t here = count[v];
            count[v] = total;
            total += here;
        }
        meter.add(values);
        in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                scratch[count[digit(items[k], d)]++] = items[k];
            }
        });
        items.swap(scratch);
    }
}

// Sorts `items` by a key of Digits digits of Bits bits, digit(item, d) for
// d = 0 (least significant) to Digits - 1. `less` orders as the digits do and
// breaks their ties as a stable sort keeps them, so that every way below
// gives the same order.
//
// Many items go through a stable LSD radix sort (sort_by_low_digits). Keys
// of more than six digits (fine keys of two words or more) go through
// sort_by_top_digits instead. A few items go through std::sort.
template <int Digits, int Bits = 16, class T, class Digit, class Less>
void sort_by_digits(std::vector<T>& items, Digit digit, Less less, WorkMeter& meter) {
    if (items.size() < few_items) {
        std::sort(items.begin(), items.end(), less);
        meter.add(items.size() * 16);
        return;
    }
    if constexpr (Digits > 6) {
        sort_by_top_digits<Digits, Bits>(items, digit, less, meter);
    } else {
        sort_by_low_digits<Digits, Bits>(items, digit, meter);
    }
}

// Keys of at most this many bits, three digits of 11 bits, are sorted by
// digits even where the items are few (where their order allows it): a few
// thousand items of short keys (the fine keys of a batch of small cells)
// take three passes of 2048 counts, fewer than the dozen comparisons an
// item of std::sort.
constexpr int short_key_bits = 33;

// Sorts words by their upper 32 bits: words that pair a key above with a
// place below come out by key, and by place within one key where they come
// in ascending place (the sort by digits keeps their order, the sort of few
// words compares whole words).
void sort_by_upper_half(std::vector<std::uint64_t>& words, WorkMeter& meter) {
    sort_by_digits<2>(
        words,
        [](std::uint64_t v, int d) {
            return static_cast<std::size_t>(v >> (32 + 16 * d) & 0xffff);
        },
        std::less<>(), meter);
}

} // namespace

} // namespace zelnar
