// Speed of the watershed flooding on a 2000 x 2000 forest-like raster with
// 10000 tree tops, in megapixels per second. Argument 0: smooth crowns with
// noise; 1: the same heights cut to whole metres (wide plateaus, many ties).
// speedUpOverWorkList: the same forests on 300 x 300 cells against the plain
// work-list flooding of tests/reference (quadratic, so on a smaller raster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "frame/maxima.h"
#include "crownflood/flooding.h"
#include "reference/flooding_worklist.h"

namespace {

constexpr int SIDE = 2000;
constexpr int SPACING = 20;  // 100 x 100 trees on SIDE x SIDE

struct Forest {
    forest::Raster heights;
    std::vector<forest::TMAXIMUM> tops;
};

// Rounded crowns around jittered tops, noise, and the ground at 0 between.
Forest makeForest(bool wholeMetres, int side = SIDE)
{
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> jitter(-5, 5);
    std::uniform_real_distribution<float> treeHeight(12.0f, 32.0f);
    std::uniform_real_distribution<float> noise(-0.15f, 0.15f);
    Forest f;
    f.heights.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0.0f);
    for (int gy = 0; gy < side / SPACING; ++gy)
        for (int gx = 0; gx < side / SPACING; ++gx) {
            const int cx = gx * SPACING + SPACING / 2 + jitter(rng);
            const int cy = gy * SPACING + SPACING / 2 + jitter(rng);
            const float h = treeHeight(rng);
            const float radius = 4.0f + 0.35f * h;
            const int r = static_cast<int>(radius) + 1;
            for (int y = std::max(0, cy - r); y <= std::min(side - 1, cy + r); ++y)
                for (int x = std::max(0, cx - r); x <= std::min(side - 1, cx + r); ++x) {
                    const float d = std::sqrt(static_cast<float>((x - cx) * (x - cx) + (y - cy) * (y - cy))) / radius;
                    if (d > 1.0f) continue;
                    float& cell = f.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)];
                    cell = std::max(cell, h * (1.0f - 0.6f * d * d));
                }
            forest::TMAXIMUM top;
            top.X = cx;
            top.Y = cy;
            f.tops.push_back(top);
        }
    for (float& cell : f.heights) {
        if (cell > 0.0f) cell += noise(rng);
        if (wholeMetres) cell = std::floor(cell);
    }
    for (forest::TMAXIMUM& top : f.tops) top.FLTH = f.heights[static_cast<std::size_t>(top.Y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(top.X)];
    forest::QUICKMAXSORT(f.tops.data(), 0, static_cast<int>(f.tops.size()) - 1);
    return f;
}

void flooding(benchmark::State& state)
{
    const bool wholeMetres = state.range(0) != 0;
    static const Forest smooth = makeForest(false);
    static const Forest stepped = makeForest(true);
    const Forest& f = wholeMetres ? stepped : smooth;
    std::size_t labelled = 0;
    for (auto _ : state) {
        const auto labels = forest::crownflood::floodFromTops(f.heights, SIDE, SIDE, f.tops.data(),
                                                              static_cast<int>(f.tops.size()), 3.0f, wholeMetres ? 1.5f : 0.3f);
        labelled = static_cast<std::size_t>(std::count_if(labels.begin(), labels.end(), [](std::int16_t l) { return l != 0; }));
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(SIDE) * SIDE / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["labelled %"] = 100.0 * static_cast<double>(labelled) / (static_cast<double>(SIDE) * SIDE);
    state.SetLabel(wholeMetres ? "whole metres, tolerance 1.5" : "smooth, tolerance 0.3");
}

void speedUpOverWorkList(benchmark::State& state)
{
    const bool wholeMetres = state.range(0) != 0;
    constexpr int side = 300;
    const Forest f = makeForest(wholeMetres, side);
    const float malo = wholeMetres ? 1.5f : 0.3f;
    const int count = static_cast<int>(f.tops.size());
    const auto start = std::chrono::steady_clock::now();
    const auto plain = forest::reference::floodWithWorkList(f.heights, side, side, f.tops.data(), count, 3.0f, malo);
    const double plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double fastSeconds = 0.0;
    std::int64_t iterations = 0;
    bool same = true;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto labels = forest::crownflood::floodFromTops(f.heights, side, side, f.tops.data(), count, 3.0f, malo);
        fastSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++iterations;
        same = same && labels == plain;
    }
    if (!same) state.SkipWithError("the labels differ from the work list's");
    state.counters["plain ms"] = plainSeconds * 1e3;
    state.counters["speed-up"] = plainSeconds / (fastSeconds / static_cast<double>(iterations));
    state.SetLabel(wholeMetres ? "300 x 300, whole metres" : "300 x 300, smooth");
}

}  // namespace

BENCHMARK(flooding)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(speedUpOverWorkList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
