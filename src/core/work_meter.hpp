// How a long computation lets its caller interrupt it: the work done so far
// is counted in units (a point binned, a key sorted, a candidate pair
// tested, an entry of a large array cleared), and after every budget's worth
// the caller's poll runs. The poll may throw; the computation then unwinds and
// frees what it holds.
//
// The budget keeps the gap between two polls under a millisecond whatever
// the input (a unit costs from one nanosecond to a few hundred, where it
// reads memory at random), and the poll's own cost (a call through
// std::function and a look at a flag, a few nanoseconds) far below the work
// between two of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zelnar {

// Called now and then during a long computation; may throw to end it.
using Poll = std::function<void()>;

class WorkMeter {
  public:
    // Units of work between two polls.
    static constexpr std::int64_t budget = std::int64_t{1} << 12;

    explicit WorkMeter(const Poll& poll) : poll_(poll) {}

    // Counts `units` of work done, polling once the budget is used up.
    void add(std::size_t units) {
        left_ -= static_cast<std::int64_t>(units);
        if (left_ < 0) {
            left_ = budget;
            if (poll_) {
                poll_();
            }
        }
    }

  private:
    const Poll& poll_;
    std::int64_t left_ = budget;
};

// Runs body(begin, end) over 0 .. n in blocks, counting each block's items
// on the meter: a pass over many items stays interruptible.
constexpr std::size_t block_size = std::size_t{1} << 12;

template <class Body> inline void in_blocks(std::size_t n, WorkMeter& meter, Body body) {
    for (std::size_t begin = 0; begin < n; begin += block_size) {
        const std::size_t end = std::min(n, begin + block_size);
        body(begin, end);
        meter.add(end - begin);
    }
}

// A vector of n copies of `value`, filled a block at a time: the pages of a
// large vector are touched (and cleared by the system) under the meter.
template <class T> std::vector<T> filled(std::size_t n, WorkMeter& meter, const T& value = T{}) {
    if (n <= block_size) {
        return std::vector<T>(n, value);
    }
    std::vector<T> v;
    v.reserve(n);
    in_blocks(n, meter, [&](std::size_t, std::size_t end) { v.resize(end, value); });
    return v;
}

// The first n entries of `from`, copied a block at a time under the meter.
template <class T>
std::vector<T> copied(const std::vector<T>& from, std::size_t n, WorkMeter& meter) {
    std::vector<T> v;
    v.reserve(n);
    in_blocks(n, meter, [&](std::size_t begin, std::size_t end) {
        v.insert(v.end(), from.data() + begin, from.data() + end);
    });
    return v;
}

} // namespace zelnar
