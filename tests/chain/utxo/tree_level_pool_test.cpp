// The tree-level pool hands out every range of a job exactly once and
// returns only when all of them are done, whatever the number of helpers
// and whatever the ranges' size against the count; a part that throws
// reaches the caller after the other ranges finished and leaves the pool
// serving; two callers at once both get their whole job done, and so does a
// part that asks the pool again.
#include "chain/utxo/TreeLevelPool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// How many times each index of [0, count) was visited by one job.
std::vector<int> visits(TreeLevelPool& pool, size_t count, size_t rangeSize) {
    std::vector<int> seen(count, 0);
    pool.forEachRange(count, rangeSize, [&](size_t first, size_t last) {
        EXPECT_LT(first, last);
        EXPECT_LE(last - first, rangeSize == 0 ? 1 : rangeSize);
        for (size_t i = first; i < last; ++i) ++seen[i];  // disjoint ranges: no two threads share an index
    });
    return seen;
}

TEST(TreeLevelPool, EveryIndexIsVisitedOnceWhateverTheSplit) {
    struct Case {
        unsigned helpers;
        size_t count;
        size_t rangeSize;
    };
    const Case cases[] = {
        {0, 5000, 100},  {3, 0, 10},      {3, 1, 10},     {3, 10, 10},    {3, 11, 10},  {3, 19, 10},
        {3, 20, 10},     {3, 21, 10},     {3, 5000, 1},   {3, 5000, 0},   {1, 4097, 1024}, {7, 100000, 999},
        {TreeLevelPool::kMaxHelpers + 5, 3000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.count) + " in ranges of " +
                     std::to_string(c.rangeSize));
        TreeLevelPool pool(c.helpers);
        EXPECT_LE(pool.helperCount(), TreeLevelPool::kMaxHelpers);
        for (int job = 0; job < 3; ++job) {  // the same helpers serve job after job
            const std::vector<int> seen = visits(pool, c.count, c.rangeSize);
            for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "index " << i << ", job " << job;
        }
    }
}

TEST(TreeLevelPool, APartThatThrowsReachesTheCallerAfterTheOtherRangesFinished) {
    TreeLevelPool pool(3);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> done(64);
        try {
            pool.forEachRange(64 * 100, 100, [&](size_t first, size_t) {
                if (first / 100 == 17) throw std::runtime_error("range 17");
                done[first / 100].fetch_add(1);
            });
            ADD_FAILURE() << "the exception was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "range 17");
        }
        // Every other range ran once, and none is still running: the
        // counters are read after the call with nothing left to change them.
        for (size_t range = 0; range < done.size(); ++range) {
            EXPECT_EQ(done[range].load(), range == 17 ? 0 : 1) << "range " << range;
        }
    }
    // The pool goes on serving whole jobs.
    const std::vector<int> seen = visits(pool, 10000, 100);
    for (const int count : seen) ASSERT_EQ(count, 1);
}

TEST(TreeLevelPool, CallersAtTheSameTimeEachGetTheirWholeJob) {
    TreeLevelPool pool(3);
    std::atomic<bool> ok{true};
    {
        std::vector<std::jthread> callers;
        for (int caller = 0; caller < 4; ++caller) {
            callers.emplace_back([&pool, &ok] {
                for (int job = 0; job < 50; ++job) {
                    const std::vector<int> seen = visits(pool, 20000, 500);
                    for (const int count : seen) {
                        if (count != 1) ok = false;
                    }
                }
            });
        }
    }
    EXPECT_TRUE(ok);
}

TEST(TreeLevelPool, APartThatAsksThePoolAgainGetsItsWholeJob) {
    TreeLevelPool pool(3);
    std::atomic<int> wholeJobs{0};
    pool.forEachRange(8, 1, [&](size_t, size_t) {
        const std::vector<int> seen = visits(pool, 5000, 100);
        if (std::all_of(seen.begin(), seen.end(), [](int count) { return count == 1; })) ++wholeJobs;
    });
    EXPECT_EQ(wholeJobs.load(), 8);
}

}  // namespace
