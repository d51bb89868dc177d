// crownmap's tops up to the raster's edge and on plateaus, kept by the cleanup
// or by the variable window: the same for every tile size and number of jobs,
// and those of the literal definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "core/detection.h"
#include "core/filters.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/plan/plan.h"
#include "crownmap_support.h"
#include "reference/flat_tops.h"
#include "reference/treespot_cleanup.h"
#include "reference/variable_window.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;
using Cells = std::vector<std::pair<int, int>>;  // (column, row), row by row

void run(const std::string& input, const std::string& outdir, const Options& options, int jobs)
{
    runCrownmap(input, outdir, options, RunSettings{jobs, true});
}

Cells cellsOf(const std::vector<MapTop>& tops)
{
    Cells cells;
    for (const MapTop& t : tops) cells.emplace_back(t.column, t.row);
    return cells;
}

Cells rowByRow(Cells cells)
{
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    return cells;
}

// The tops as defined: the literal tops of the smoothed raster in cleanup
// order (height from the highest, then column, then row), through the literal
// cleanup with crownmap's rule for flat windows.
Cells literalTops(const GisRaster& r, const Options& o)
{
    const int kernel = kernelIndex(o.kernel);
    const Raster filtered = kernel < 0 ? r.heights : filterRaster(r.heights, r.nx, r.ny, kernel);
    std::vector<TMAXIMUM> list;
    for (const TIMBOD& c : reference::flatTopsLiteral(filtered, r.nx, r.ny, static_cast<float>(o.minHeight))) {
        TMAXIMUM m;
        m.X = c.X;
        m.Y = c.Y;
        m.FLTH = filtered[static_cast<std::size_t>(c.Y) * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(c.X)];
        list.push_back(m);
    }
    // The literal tops come column by column, rows ascending.
    std::stable_sort(list.begin(), list.end(), [](const TMAXIMUM& a, const TMAXIMUM& b) { return a.FLTH > b.FLTH; });
    const auto& w = o.weights;
    Cells cells;
    for (const TMAXIMUM& m : reference::cleanupLiteral(list, filtered, r.nx, r.ny, w[0], w[1], w[2], r.geotransform[1], nullptr, true))
        cells.emplace_back(m.X, m.Y);
    return rowByRow(cells);
}

void expectSameOutputs(const std::string& a, const std::string& b)
{
    expectSameFeatures(a + "/crowns.gpkg", b + "/crowns.gpkg");
    for (const char* file : {"crowns_flood.tif", "crowns_grow.tif"})
        EXPECT_TRUE(testutil::readBytes(a + "/" + file) == testutil::readBytes(b + "/" + file)) << file << " of " << b;
}

// Runs on one tile with one job and on tiles of 64 and 100 cells with two
// and three jobs: the same outputs; the tops of the first.
Cells topsOfEveryTiling(const TempDir& dir, const GisRaster& r, Options o, const std::string& name)
{
    writeGeoTiff(r, dir.file(name + ".tif"));
    o.tileSize = 2048;
    run(dir.file(name + ".tif"), dir.file(name + "_one"), o, 1);
    for (const auto& [side, jobs] : {std::pair{64, 2}, std::pair{100, 3}}) {
        Options tiled = o;
        tiled.tileSize = side;
        const std::string out = dir.file(name + "_" + std::to_string(side));
        run(dir.file(name + ".tif"), out, tiled, jobs);
        expectSameOutputs(dir.file(name + "_one"), out);
    }
    return cellsOf(readTops(dir.file(name + "_one/crowns.gpkg")));
}

// A cone of `height` m and `radius` cells at (cx, cy), the higher of it and
// the raster's height cell by cell.
void addCone(GisRaster& r, double cx, double cy, double height, double radius)
{
    for (std::int32_t y = 0; y < r.ny; ++y)
        for (std::int32_t x = 0; x < r.nx; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            float& h = r.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(x)];
            h = std::max(h, static_cast<float>(height * std::max(0.0, 1.0 - d / radius)));
        }
}

GisRaster ground(std::int32_t nx, std::int32_t ny)
{
    GisRaster r;
    r.nx = nx;
    r.ny = ny;
    r.heights.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0.0f);
    return r;
}

TEST(CrownmapTops, ConesWithTheirApexOnTheEdgeAreFoundWhereTheProgramsMissThem)
{
    TempDir dir;
    GisRaster r = ground(130, 90);
    const Cells apexes = rowByRow({{0, 0}, {65, 0}, {129, 40}, {0, 55}, {35, 89}, {129, 89}, {65, 45}});
    for (const auto& [x, y] : apexes) addCone(r, x, y, 20.0, 9.0);
    for (const char* kernel : {"none", "gauss3", "median5"}) {
        SCOPED_TRACE(kernel);
        Options o;
        o.kernel = kernel;
        EXPECT_EQ(topsOfEveryTiling(dir, r, o, kernel), apexes);
        // Every edge top has its crowns.
        for (const char* method : {"flood", "grow"}) {
            const std::vector<std::int32_t> labels = readLabels(dir.file(std::string(kernel) + "_one/crowns_" + method + ".tif"));
            for (const auto& [x, y] : apexes) EXPECT_GT(labels[static_cast<std::size_t>(y * r.nx + x)], 0) << method << " " << x << ", " << y;
        }
    }
    // The desktop programs' strict maxima stay two cells inside the edge.
    const MaximaScan strict = scanLocalMaxima(r.heights.data(), r.nx, r.ny, 6.0f);
    ASSERT_EQ(strict.cells.size(), 1u);
    EXPECT_EQ(std::pair(strict.cells[0].X, strict.cells[0].Y), std::pair(65, 45));
}

// Heights rounded to a step, as rasters stored in decimetres or metres are.
GisRaster rounded(GisRaster r, float step)
{
    for (float& h : r.heights) h = std::nearbyint(h / step) * step;
    return r;
}

TEST(CrownmapTops, AreTheLiteralTopsForEveryTilingOnGeneratedRasters)
{
    TempDir dir;
    int compared = 0;
    for (const std::uint32_t seed : {2u, 9u})
        for (const float step : {0.0f, 0.1f, 1.0f}) {
            const GisRaster forest = sampleForest(220, seed);
            const GisRaster r = step > 0.0f ? rounded(forest, step) : forest;
            for (const char* kernel : {"none", "gauss3", "median3"}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << " " << kernel);
                Options o;
                o.kernel = kernel;
                const std::string name = std::string(kernel) + std::to_string(seed) + "_" + std::to_string(static_cast<int>(step * 10));
                EXPECT_EQ(topsOfEveryTiling(dir, r, o, name), literalTops(r, o));
                ++compared;
            }
        }
    EXPECT_EQ(compared, 18);
}

TEST(CrownmapTops, APlateauAcrossTileBordersGivesOneTopAtItsCentreCell)
{
    TempDir dir;
    GisRaster r = ground(300, 140);
    addCone(r, 64.0, 70.0, 30.0, 40.0);
    // A flat crown of 7 x 5 cells across the border of the tiles of 64.
    for (std::int32_t y = 68; y <= 72; ++y)
        for (std::int32_t x = 61; x <= 67; ++x) r.heights[static_cast<std::size_t>(y * r.nx + x)] = 30.0f;
    // A flat ridge longer than a tile's buffer: its centroid halfway, between
    // two cells, goes to the first column.
    for (std::int32_t x = 110; x <= 289; ++x)
        for (std::int32_t y = 20; y <= 21; ++y) r.heights[static_cast<std::size_t>(y * r.nx + x)] = 12.0f;
    Options o;
    o.kernel = "none";
    o.weights = {0.0, 0.0, 0.0};
    const Cells tops = topsOfEveryTiling(dir, r, o, "plateaus");
    EXPECT_EQ(tops, literalTops(r, o));
    EXPECT_EQ(tops, (Cells{{199, 20}, {64, 70}}));
    // The ridge's tile widens its buffer until the ridge lies in its window.
    o.tileSize = 64;
    const Plan plan = makePlan(dir.file("plateaus.tif"), o);
    ASSERT_LT(plan.buffer, 180);
    EXPECT_GT(computeTile(plan, 3).buffer, plan.buffer);
}

// The literal tops of the smoothed raster that the literal variable window keeps.
Cells literalWindowTops(const GisRaster& r, const Options& o)
{
    const int kernel = kernelIndex(o.kernel);
    const Raster filtered = kernel < 0 ? r.heights : filterRaster(r.heights, r.nx, r.ny, kernel);
    Cells cells;
    for (const TIMBOD& t : reference::variableWindowLiteral(filtered, r.nx, r.ny, static_cast<float>(o.minHeight), o.window->a,
                                                            o.window->b, r.geotransform[1]))
        cells.emplace_back(t.X, t.Y);
    return rowByRow(cells);
}

TEST(CrownmapTops, TheVariableWindowIsTheLiteralWindowForEveryTiling)
{
    TempDir dir;
    int compared = 0;
    for (const std::uint32_t seed : {3u, 7u})
        for (const float step : {0.0f, 1.0f}) {
            const GisRaster forest = sampleForest(220, seed);
            const GisRaster r = step > 0.0f ? rounded(forest, step) : forest;
            // Radii of a cell up to some fifteen: the band of a core of 64
            // cells holds tops of unsure fate, and plateaus in the raw heights
            // rounded to a metre (smoothing makes fewer).
            for (const VariableWindow w : {VariableWindow{0.07, 0.8}, VariableWindow{0.3, 2.0}, VariableWindow{0.0, 0.0}}) {
                Options o;
                o.kernel = step > 0.0f ? "none" : "gauss3";
                o.window = w;
                SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << " window " << w.a << "," << w.b);
                const Cells tops = topsOfEveryTiling(dir, r, o, "window" + std::to_string(compared));
                EXPECT_EQ(tops, literalWindowTops(r, o));
                ++compared;
            }
        }
    EXPECT_EQ(compared, 12);
}

TEST(CrownmapTops, TheVariableWindowsBufferGrowsWithItsRadius)
{
    TempDir dir;
    GisRaster r = ground(200, 120);
    addCone(r, 60.0, 60.0, 30.0, 3.0);
    addCone(r, 80.0, 60.0, 20.0, 3.0);  // 20 cells from the higher top, the only higher cell
    writeGeoTiff(r, dir.file("two.tif"));
    Options o;
    o.kernel = "none";
    o.window = VariableWindow{0.0, 7.8};  // 19.5 cells of 0.4 m
    Plan near = makePlan(dir.file("two.tif"), o);
    o.window = VariableWindow{0.25, 3.75};  // 11.25 m, 28.1 cells at the highest cell; 21.9 at the lower top
    const Plan wide = makePlan(dir.file("two.tif"), o);
    EXPECT_NEAR(wide.clearingMax, 28.125, 1e-9);
    EXPECT_EQ(wide.buffer - near.buffer, 29 - 20);
    // 20 cells apart: kept with a radius of 19.5 cells, removed with 21.9.
    EXPECT_EQ(topsOfEveryTiling(dir, r, near.options, "near"), (Cells{{60, 60}, {80, 60}}));
    EXPECT_EQ(topsOfEveryTiling(dir, r, wide.options, "wide"), (Cells{{60, 60}}));
}

// Any window of the raster settles each of its candidates as the window over
// the whole raster does, or calls it unsure; and every top of the whole that
// lies farther inside than the undetected band and the widest radius is kept.
TEST(CrownmapTops, AnyWindowSettlesItsTopsAsTheWholeRasterOrCallsThemUnsure)
{
    TempDir dir;
    std::mt19937 rng(11);
    int unsure = 0, settled = 0;
    for (const float step : {0.0f, 1.0f}) {
        const GisRaster r = step > 0.0f ? rounded(sampleForest(160, 4), step) : sampleForest(160, 4);
        writeGeoTiff(r, dir.file("forest.tif"));
        const InputRaster raster(dir.file("forest.tif"), 1);
        for (const VariableWindow w : {VariableWindow{0.07, 0.8}, VariableWindow{0.3, 2.0}}) {
            Options o;
            o.kernel = step > 0.0f ? "none" : "gauss3";
            o.window = w;
            const Plan plan = makePlan(dir.file("forest.tif"), o);
            const Cells whole = literalWindowTops(r, o);
            const auto reach = static_cast<std::int32_t>(std::ceil(plan.clearingMax));
            std::uniform_int_distribution<std::int32_t> cut(0, 60);
            for (int n = 0; n < 40; ++n) {
                const Rect rect{cut(rng), cut(rng), r.nx - cut(rng), r.ny - cut(rng)};
                CandidateWindow s = findCandidates(raster, plan, rect);
                settleByWindow(s.candidates, s, w, plan.pixelSize());
                Cells kept;
                for (const Candidate& c : s.candidates) {
                    const std::pair<int, int> cell{c.x + rect.x0, c.y + rect.y0};
                    const bool inWhole = std::find(whole.begin(), whole.end(), cell) != whole.end();
                    if (c.status == Status::unsure) ++unsure;
                    else ++settled;
                    if (c.status == Status::kept) kept.push_back(cell);
                    if (c.status != Status::unsure) {
                        EXPECT_EQ(c.status == Status::kept, inWhole) << cell.first << ", " << cell.second;
                    }
                }
                for (const auto& [x, y] : whole) {
                    const std::int32_t wx = x - rect.x0, wy = y - rect.y0;
                    if (!rect.contains(x, y) || s.edges.distance(wx, wy) <= s.undetected + reach) continue;
                    EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair{x, y}), kept.end()) << x << ", " << y;
                }
            }
        }
    }
    EXPECT_GT(unsure, 0);
    EXPECT_GT(settled, unsure / 4);
}

}  // namespace
}  // namespace forest::crownmap::testing
