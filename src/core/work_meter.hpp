// How a long computation lets its caller interrupt it: the work done so far
// is counted in units of about a nanosecond each (a point binned, a key
// sorted, a candidate pair tested), and after every budget's worth the
// caller's poll runs. The poll may throw; the computation then unwinds and
// frees what it holds.
//
// The budget keeps the gap between two polls at a few milliseconds whatever
// the input, and the poll's own cost (a call through std::function) far
// below the work between two of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelnar {

// Called now and then during a long computation; may throw to end it.
using Poll = std::function<void()>;

class WorkMeter {
  public:
    // Units of work between two polls.
    static constexpr std::int64_t budget = std::int64_t{1} << 20;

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
template <class Body> inline void in_blocks(std::size_t n, WorkMeter& meter, Body body) {
    constexpr std::size_t block = std::size_t{1} << 16;
    for (std::size_t begin = 0; begin < n; begin += block) {
        const std::size_t end = std::min(n, begin + block);
        body(begin, end);
        meter.add(end - begin);
    }
}

} // namespace zelnar
