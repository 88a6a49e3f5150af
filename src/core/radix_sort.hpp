// Sorting for the neighbour search: keys read as 16-bit digits, with work
// counted on a WorkMeter so that a long sort can be interrupted.
//
// Private to neighbor_pairs.cpp and the headers it includes: everything here
// keeps internal linkage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/work_meter.hpp"

namespace zelnar {

namespace {

// Sorts `items` by a key of Digits 16-bit digits, digit(item, d) for d = 0
// (least significant) to Digits - 1. `less` orders as the digits do and
// breaks their ties as a stable sort keeps them, so that both ways below
// give the same order.
//
// Many items go through a stable LSD radix sort over the digits that differ
// between items; a few through std::sort, which beats clearing the radix
// counts for them.
template <int Digits, class T, class Digit, class Less>
void sort_by_digits(std::vector<T>& items, Digit digit, Less less, WorkMeter& meter) {
    const std::size_t n = items.size();
    if (n < std::size_t{1} << 13) {
        std::sort(items.begin(), items.end(), less);
        meter.add(n * 16);
        return;
    }
    // Which digits differ from the first item's anywhere: one cheap pass
    // spares a counting pass per digit that all items share.
    std::size_t differ[Digits] = {};
    in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            for (int d = 0; d < Digits; ++d) {
                differ[d] |= digit(items[k], d) ^ digit(items.front(), d);
            }
        }
    });
    std::vector<T> scratch = filled<T>(n, meter);
    std::vector<std::uint32_t> count(std::size_t{1} << 16);
    for (int d = 0; d < Digits; ++d) {
        if (differ[d] == 0) {
            continue;
        }
        std::fill(count.begin(), count.end(), 0U);
        meter.add(count.size());
        in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                ++count[digit(items[k], d)];
            }
        });
        std::uint32_t total = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                scratch[count[digit(items[k], d)]++] = items[k];
            }
        });
        items.swap(scratch);
    }
}

} // namespace

} // namespace zelnar
