// Speed of the five smoothing kernels on a 2000 x 2000 raster, in megapixels
// per second.
#include <benchmark/benchmark.h>

#include "core/filters.h"
#include "test_support.h"

namespace {

void filterKernel(benchmark::State& state)
{
    constexpr int side = 2000;
    static const forest::Raster src = forest::testutil::generatedRaster(side, side, 42);
    const int kernel = static_cast<int>(state.range(0));
    for (auto _ : state) {
        forest::Raster out = forest::filterRaster(src, side, side, kernel);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(side) * side / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    static const char* names[] = {"gauss 3-1", "gauss 7-2", "median 3", "median 5", "median 7"};
    state.SetLabel(names[kernel]);
}

}  // namespace

BENCHMARK(filterKernel)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
