// Counts of the neighbour search's work by kind, so that tests can check
// its bounds by counting instead of timing: points binned into the fine
// grid, candidate pairs given a distance test, pairs decided exactly.
//
// Counted only in a build that defines ZELNAR_WORK_COUNTS (a test module of
// its own); everywhere else count_work() is empty and compiles to nothing.
#pragma once

#include <cstdint>

namespace zelnar {

struct WorkCounts {
    std::uint64_t fine_points = 0;
    std::uint64_t candidates = 0;
    std::uint64_t exact_decisions = 0;
};

#ifdef ZELNAR_WORK_COUNTS
// The counts since the last reset: one set for the process, as the test
// module calls the search on one thread.
WorkCounts& work_counts();
#endif

namespace {

// Adds n to the count `field` where counts are kept.
[[maybe_unused]] inline void count_work(std::uint64_t WorkCounts::* field, std::uint64_t n) {
#ifdef ZELNAR_WORK_COUNTS
    work_counts().*field += n;
#else
    (void)field;
    (void)n;
#endif
}

} // namespace

} // namespace zelnar
