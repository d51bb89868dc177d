// crownmap's parallel loop: every index once, and a failure reported as a
// loop on one thread would have met it first.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "crownmap/support/parallel.h"

namespace forest::crownmap {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnAtMostJobsWorkers)
{
    struct Case {
        std::int32_t count;
        int jobs;
    };
    for (const Case c : {Case{0, 3}, Case{1, 1}, Case{1, 4}, Case{7, 1}, Case{100, 2}, Case{100, 3}, Case{5, 16}}) {
        SCOPED_TRACE(std::to_string(c.count) + " indices, " + std::to_string(c.jobs) + " jobs");
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
        std::atomic<int> highestWorker{-1};
        parallelFor(c.count, c.jobs, [&](std::int32_t i, int worker) {
            ++runs[static_cast<std::size_t>(i)];
            for (int seen = highestWorker.load(); worker > seen && !highestWorker.compare_exchange_weak(seen, worker);) {
            }
        });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LT(highestWorker.load(), std::max(1, std::min(c.jobs, c.count)));
    }
}

// Indices 13, 40 and 41 fail; whatever the number of jobs, the caller gets
// index 13's exception, and every index below it has run.
TEST(ParallelFor, ReportsTheLowestFailingIndexAfterEveryThreadHasStopped)
{
    for (const int jobs : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        std::vector<std::atomic<int>> runs(100);
        try {
            parallelFor(100, jobs, [&](std::int32_t i) {
                ++runs[static_cast<std::size_t>(i)];
                if (i == 13 || i == 40 || i == 41) throw std::runtime_error(std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "13");
        }
        for (std::size_t i = 0; i <= 13; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

TEST(ParallelFor, CarriesExceptionsOfAnyType)
{
    EXPECT_THROW(parallelFor(10, 4, [](std::int32_t i) {
                     if (i == 9) throw 9;
                 }),
                 int);
    EXPECT_THROW(parallelFor(10, 4, [](std::int32_t) { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace forest::crownmap
