// Speed of the region-growing run: a real 1836 x 2000 canopy height model with
// its tree tops, and the speed-up over the plain loops on a crop of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/filters.h"
#include "frame/maxima.h"
#include "core/raster_io.h"
#include "core/growth.h"
#include "reference/crowngrow_literal.h"

namespace {

using forest::GrowthParameters;
using forest::RegionGrowing;
using forest::TKORUNA;

struct Plot {
    std::int32_t NX = 0;
    std::int32_t NY = 0;
    forest::Raster OBR2;
    std::vector<forest::TMAXIMUM> tops;
};

// Tree tops: cells at least 8 m high and strictly higher than every other
// cell within four cells, highest first.
std::vector<forest::TMAXIMUM> treeTops(const forest::Raster& h, std::int32_t nx, std::int32_t ny)
{
    const auto at = [&](std::int32_t x, std::int32_t y) { return h[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)]; };
    std::vector<forest::TMAXIMUM> tops;
    for (std::int32_t y = 4; y < ny - 4; ++y) {
        for (std::int32_t x = 4; x < nx - 4; ++x) {
            const float v = at(x, y);
            if (!(v >= 8.0f)) continue;
            bool top = true;
            for (int dy = -4; dy <= 4 && top; ++dy)
                for (int dx = -4; dx <= 4 && top; ++dx)
                    if ((dx != 0 || dy != 0) && !(v > at(x + dx, y + dy))) top = false;
            if (top) {
                forest::TMAXIMUM m;
                m.X = x;
                m.Y = y;
                m.FLTH = v;
                tops.push_back(m);
            }
        }
    }
    if (tops.size() > static_cast<std::size_t>(forest::MAXIMA_CAPACITY)) tops.resize(forest::MAXIMA_CAPACITY);
    forest::QUICKMAXSORT(tops.data(), 0, static_cast<int>(tops.size()) - 1);
    return tops;
}

const Plot* harvard()
{
    static const Plot plot = [] {
        Plot p;
        const std::string file = std::string(FOREST_SHARED_DATA) + "/harvard_gliht/chm_nodata0.bin";
        if (!std::filesystem::exists(file)) return p;
        p.NX = 1836;
        p.NY = 2000;
        p.OBR2 = forest::filterRaster(forest::readRasterFile(file, p.NX, p.NY), p.NX, p.NY, 1);
        p.tops = treeTops(p.OBR2, p.NX, p.NY);
        return p;
    }();
    return plot.NX > 0 ? &plot : nullptr;
}

Plot crop(const Plot& full, std::int32_t x0, std::int32_t y0, std::int32_t side)
{
    Plot p;
    p.NX = side;
    p.NY = side;
    for (std::int32_t y = 0; y < side; ++y)
        for (std::int32_t x = 0; x < side; ++x)
            p.OBR2.push_back(full.OBR2[static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(full.NX) + static_cast<std::size_t>(x0 + x)]);
    p.tops = treeTops(p.OBR2, p.NX, p.NY);
    return p;
}

GrowthParameters parameters()
{
    GrowthParameters p;
    p.PIXELSIZE = 1.0f;
    return p;
}

std::int64_t runFast(const Plot& plot)
{
    RegionGrowing run(plot.NX, plot.NY, plot.OBR2.data(), parameters());
    const RegionGrowing::Paint paint = [](const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t) {};
    run.plant(plot.tops.data(), static_cast<std::int32_t>(plot.tops.size()), paint);
    run.grow(paint, {});
    std::int64_t pixels = 0;
    for (const TKORUNA& k : run.VSECHNYSTROMY()) pixels += k.POCETPLOCHA;
    return pixels;
}

void regionGrowingRealPlot(benchmark::State& state)
{
    const Plot* plot = harvard();
    if (!plot) {
        state.SkipWithError("the shared canopy height models are not present");
        return;
    }
    std::int64_t pixels = 0;
    for (auto _ : state) pixels = runFast(*plot);
    state.counters["trees"] = static_cast<double>(plot->tops.size());
    state.counters["crown pixels"] = static_cast<double>(pixels);
    state.SetLabel("harvard_gliht 1836 x 2000, gauss 7-2, defaults, 1 m pixels");
}

void speedUpOverPlainLoops(benchmark::State& state)
{
    const Plot* full = harvard();
    if (!full) {
        state.SkipWithError("the shared canopy height models are not present");
        return;
    }
    const std::int32_t side = static_cast<std::int32_t>(state.range(0));
    // Around the highest tree, where the canopy is closed.
    const forest::TMAXIMUM& highest = full->tops.front();
    const Plot plot = crop(*full, std::clamp(highest.X - side / 2, 0, full->NX - side),
                           std::clamp(highest.Y - side / 2, 0, full->NY - side), side);

    forest::reference::grow::Run plain;
    plain.NX = plot.NX;
    plain.NY = plot.NY;
    plain.OBR2 = plot.OBR2;
    plain.P.PIXELSIZE = 1.0f;
    std::vector<forest::TIMBOD> seeds;
    for (const forest::TMAXIMUM& m : plot.tops) seeds.push_back({m.X, m.Y});
    const auto start = std::chrono::steady_clock::now();
    plain.plant(seeds);
    plain.grow();
    const double plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    double fastSeconds = 0.0;
    std::int64_t iterations = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runFast(plot));
        fastSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++iterations;
    }
    state.counters["trees"] = static_cast<double>(plot.tops.size());
    state.counters["plain ms"] = plainSeconds * 1e3;
    state.counters["speed-up"] = plainSeconds / (fastSeconds / static_cast<double>(iterations));
}

}  // namespace

BENCHMARK(regionGrowingRealPlot)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(speedUpOverPlainLoops)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);
