// Speed of the tree-top detection and the cleanup, beside their plain loops,
// on a smooth canopy of rounded crowns about 75 cells apart (2000 x 2000 and
// 10000 x 10000 cells; the larger one holds about 8900 tops).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "reference/treespot_cleanup.h"
#include "reference/treespot_detection.h"
#include "treespot/steps.h"
#include "treespot/steps.h"

namespace {

using forest::treespot::TreespotData;

const TreespotData& canopy(int side)
{
    static TreespotData small;
    static TreespotData large;
    TreespotData& d = side == 2000 ? small : large;
    if (d.NX == 0) {
        d.NX = side;
        d.NY = side;
        d.OBR2.resize(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
        const double a = 2.0 * std::numbers::pi / 150.0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const std::uint32_t hash = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u);
                d.OBR2[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                    static_cast<float>(20.0 + 5.0 * std::sin(a * x) * std::cos(a * y) + 1e-3 * static_cast<double>(hash % 1000) / 1000.0);
            }
        d.OBR1 = d.OBR2;
        forest::treespot::detectLocalMaxima(d, 6.0);
    }
    return d;
}

void detection(benchmark::State& state)
{
    TreespotData d = canopy(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        forest::treespot::detectLocalMaxima(d, 6.0);
        benchmark::DoNotOptimize(d.POCETLM);
    }
    state.counters["tops"] = d.POCETLM;
    state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(d.NX) * d.NY / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void detectionPlainLoops(benchmark::State& state)
{
    const TreespotData& d = canopy(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = forest::reference::detectLiteral(d.OBR1, d.OBR2, d.NX, d.NY, 6.0);
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(d.NX) * d.NY / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void cleanup(benchmark::State& state)
{
    const TreespotData& d = canopy(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto result = forest::treespot::computeCleanup(d, {0.1, 0.2, 0.3}, 0.4);
        benchmark::DoNotOptimize(result.survivors.data());
    }
    state.counters["tops"] = d.POCETLM;
}

void cleanupPlainLoops(benchmark::State& state)
{
    const TreespotData& d = canopy(static_cast<int>(state.range(0)));
    const std::vector<forest::TMAXIMUM> list(d.LMLIST.begin(), d.LMLIST.begin() + d.POCETLM);
    for (auto _ : state) {
        auto survivors = forest::reference::cleanupLiteral(list, d.OBR2, d.NX, d.NY, 0.1, 0.2, 0.3, 0.4);
        benchmark::DoNotOptimize(survivors.data());
    }
    state.counters["tops"] = d.POCETLM;
}

}  // namespace

BENCHMARK(detection)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(detectionPlainLoops)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(cleanup)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(cleanupPlainLoops)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
