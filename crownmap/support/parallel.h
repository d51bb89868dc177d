// The one loop of crownmap that runs on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace forest::crownmap {

// Calls fn(index, worker) - or fn(index) - for every index of [0, count) on
// up to `jobs` threads: the calling thread is worker 0, std::jthreads are
// workers 1 .. jobs - 1. Workers take the indices in increasing order, one
// at a time, so per-worker state (a dataset handle, say) is indexed by
// `worker` and needs no lock.
//
// An exception thrown by fn, wherever it arises, stops the loop: no index
// above the failing one is started, every index below it still runs, and
// after all threads have ended the exception of the lowest failing index is
// rethrown to the caller. So the error reported is the one a loop on a
// single thread would have met first, whatever the number of jobs.
template <typename Fn>
void parallelFor(std::int32_t count, int jobs, Fn&& fn)
{
    if (count <= 0) return;
    std::atomic<std::int32_t> next{0};
    std::atomic<std::int32_t> lowestFailed{count};
    std::mutex mutex;
    std::exception_ptr failure;
    const auto work = [&](int worker) {
        for (;;) {
            const std::int32_t i = next.fetch_add(1);
            if (i >= count || i > lowestFailed.load()) return;
            try {
                if constexpr (std::is_invocable_v<Fn&, std::int32_t, int>)
                    fn(i, worker);
                else
                    fn(i);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (i < lowestFailed.load()) {
                    lowestFailed.store(i);
                    failure = std::current_exception();
                }
            }
        }
    };
    const int workers = std::max(1, std::min(jobs, static_cast<int>(std::min<std::int32_t>(count, 1 << 16))));
    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(static_cast<std::size_t>(workers - 1));
            for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
        } catch (...) {
            // No thread to spare: the ones started stop after their index; the
            // vector joins them.
            lowestFailed.store(-1);
            throw;
        }
        work(0);
    }  // joins every worker
    if (failure) std::rethrow_exception(failure);
}

}  // namespace forest::crownmap
