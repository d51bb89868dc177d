// The sort of the crown parts' cell heights in a tile's core: std::sort, the
// plain version, against crownmap's sortHeights, on 28000 parts of 1 to 480
// cells of crown heights (as a 2048 x 2048 core of a 0.5 m forest holds them),
// in million heights per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "crownmap/inventory/height_sort.h"

namespace {

struct Parts {
    std::vector<float> heights;
    std::vector<std::size_t> sizes;
};

const Parts& crownParts()
{
    static const Parts parts = [] {
        Parts p;
        std::mt19937 random(7);
        std::gamma_distribution<double> cells(2.5, 50.0);
        std::uniform_real_distribution<float> top(8.0f, 35.0f), share(0.3f, 1.0f);
        for (int k = 0; k < 28000; ++k) {
            const auto n = static_cast<std::size_t>(std::clamp(cells(random), 1.0, 480.0));
            const float highest = top(random);
            p.sizes.push_back(n);
            for (std::size_t i = 0; i < n; ++i) p.heights.push_back(highest * share(random));
        }
        return p;
    }();
    return parts;
}

template <bool fast>
void sortParts(benchmark::State& state)
{
    const Parts& parts = crownParts();
    std::vector<float> heights;
    std::vector<std::uint32_t> scratch;
    for (auto _ : state) {
        state.PauseTiming();
        heights = parts.heights;
        state.ResumeTiming();
        float* from = heights.data();
        for (const std::size_t n : parts.sizes) {
            if constexpr (fast)
                forest::crownmap::sortHeights(std::span<float>(from, n), scratch);
            else
                std::sort(from, from + n);
            from += n;
        }
        benchmark::DoNotOptimize(heights.data());
    }
    state.counters["Mheights/s"] = benchmark::Counter(static_cast<double>(parts.heights.size()) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

void stdSort(benchmark::State& state) { sortParts<false>(state); }
void sortHeights(benchmark::State& state) { sortParts<true>(state); }

}  // namespace

BENCHMARK(stdSort)->Unit(benchmark::kMillisecond);
BENCHMARK(sortHeights)->Unit(benchmark::kMillisecond);
