// Matching of detected tops to reference trees on plots of ten thousand trees:
// an open stand where most trees pair with one top, and a crowded one where
// the candidate pairs chain through the whole plot and many trees compete
// for fewer tops; the crowded stand on a quarter of a million trees, to
// show the time growing about linearly; an open stand of a million trees; and
// 30000 reference trees and 30000 tops all on one spot (a list given twice,
// or a file of one repeated line), which once built 900 million candidate
// pairs; and 6000 distinct trees and 6000 distinct tops all within the
// distance of each other (36 million candidate pairs, once all stored).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/matching.h"

namespace {

using forest::match::Tree;

struct Plot {
    std::vector<Tree> reference;
    std::vector<Tree> detected;
};

// Trees on a jittered grid of the given spacing; each is found with the
// given probability, displaced by the given spread; extra tops fall anywhere.
Plot makePlot(int side, double spacing, double found, double spread, double extra, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> offset(0.0, spread);
    Plot plot;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const Tree t{755000.0 + (column + unit(rng)) * spacing, 5489000.0 + (row + unit(rng)) * spacing,
                         8.0 + 27.0 * unit(rng)};
            plot.reference.push_back(t);
            if (unit(rng) < found) plot.detected.push_back({t.x + offset(rng), t.y + offset(rng), t.height - 1.0});
        }
    const double width = side * spacing;
    const int extras = static_cast<int>(extra * side * side);
    for (int i = 0; i < extras; ++i)
        plot.detected.push_back({755000.0 + unit(rng) * width, 5489000.0 + unit(rng) * width, 8.0 + 20.0 * unit(rng)});
    return plot;
}

void run(benchmark::State& state, const Plot& plot)
{
    std::size_t pairs = 0;
    for (auto _ : state) {
        const auto matched = forest::match::matchTrees(plot.reference, plot.detected, {});
        pairs = matched.size();
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["detected"] = static_cast<double>(plot.detected.size());
}

void BM_OpenStand(benchmark::State& state)
{
    static const Plot plot = makePlot(100, 4.0, 0.85, 0.7, 0.1, 1);
    run(state, plot);
}

void BM_CrowdedStand(benchmark::State& state)
{
    static const Plot plot = makePlot(100, 1.5, 0.6, 1.0, 0.05, 2);
    run(state, plot);
}

void BM_LargeCrowdedStand(benchmark::State& state)
{
    static const Plot plot = makePlot(500, 1.5, 0.6, 1.0, 0.05, 3);
    run(state, plot);
}

void BM_MillionTrees(benchmark::State& state)
{
    static const Plot plot = makePlot(1000, 4.0, 0.85, 0.7, 0.1, 4);
    run(state, plot);
}

void BM_CoincidentPoints(benchmark::State& state)
{
    static const Plot plot{std::vector<Tree>(30000, Tree{755910.5, 5489798.5, 20.0}),
                           std::vector<Tree>(30000, Tree{755910.5, 5489798.5, 19.0})};
    run(state, plot);
}

void BM_DenseDistinctPoints(benchmark::State& state)
{
    static const Plot plot = [] {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        Plot p;
        for (int i = 0; i < 6000; ++i) p.reference.push_back({755000.0 + unit(rng), 5489000.0 + unit(rng), 20.0});
        for (int i = 0; i < 6000; ++i) p.detected.push_back({755000.0 + unit(rng), 5489000.0 + unit(rng), 19.0});
        return p;
    }();
    run(state, plot);
}

}  // namespace

BENCHMARK(BM_OpenStand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrowdedStand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeCrowdedStand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MillionTrees)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CoincidentPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseDistinctPoints)->Unit(benchmark::kMillisecond)->Iterations(1);
