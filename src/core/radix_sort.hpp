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

// Sorts `items` by a key of Digits digits of Bits bits, digit(item, d) for
// d = 0 (least significant) to Digits - 1. `less` orders as the digits do and
// breaks their ties as a stable sort keeps them, so that both ways below
// give the same order.
//
// Many items go through a stable LSD radix sort: one pass counts every
// digit's values at once, which also shows the digits that all items share
// (one value counted n times), and each other digit takes one pass that
// moves the items. A few go through std::sort, which beats clearing the
// radix counts for them.
template <int Digits, int Bits = 16, class T, class Digit, class Less>
void sort_by_digits(std::vector<T>& items, Digit digit, Less less, WorkMeter& meter) {
    const std::size_t n = items.size();
    if (n < std::size_t{1} << 13) {
        std::sort(items.begin(), items.end(), less);
        meter.add(n * 16);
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

} // namespace

} // namespace zelnar
