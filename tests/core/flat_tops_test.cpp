// crownmap's tops (core/detection.h scanTops): tops up to the raster's edge
// and on plateaus, against the literal version and in windows of a raster;
// and the variable window that may keep them (core/variable_window.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/detection.h"
#include "core/failure.h"
#include "core/variable_window.h"
#include "reference/flat_tops.h"
#include "reference/variable_window.h"

using namespace forest;

namespace {

std::vector<std::pair<int, int>> cellsOf(const std::vector<TIMBOD>& tops)
{
    std::vector<std::pair<int, int>> cells;
    for (const TIMBOD& t : tops) cells.emplace_back(t.X, t.Y);
    return cells;
}

struct Case {
    const char* name;
    int nx, ny;
    std::vector<float> heights;
    std::vector<std::pair<int, int>> tops;  // column order
};

// Heights in metres; the limit is 2.
const std::vector<Case> CASES = {
    {"a cone in the corner", 4, 3, {9, 5, 1, 0, 5, 4, 1, 0, 1, 1, 0, 0}, {{0, 0}}},
    {"a cone in the last column", 3, 3, {0, 1, 4, 1, 3, 7, 0, 1, 4}, {{2, 1}}},
    {"one cell", 1, 1, {5}, {{0, 0}}},
    {"a row", 5, 1, {3, 1, 1, 6, 2}, {{0, 0}, {3, 0}}},
    {"a column", 1, 4, {1, 4, 4, 2}, {{0, 1}}},
    {"below the limit", 3, 1, {1, 1.5f, 1}, {}},
    {"a square plateau: its first row, first column", 4, 4, {0, 0, 0, 0, 0, 5, 5, 0, 0, 5, 5, 0, 0, 0, 0, 0}, {{1, 1}}},
    {"a plateau of three in a row: the middle", 5, 3, {0, 0, 0, 0, 0, 1, 4, 4, 4, 1, 0, 0, 0, 0, 0}, {{2, 1}}},
    {"a diagonal plateau", 3, 3, {4, 0, 0, 0, 4, 0, 0, 0, 4}, {{1, 1}}},
    {"an L: of two cells as near its centroid, the first row", 3, 3, {6, 0, 0, 6, 0, 0, 6, 6, 6}, {{0, 1}}},
    {"a plateau beside a higher cell", 4, 3, {0, 0, 0, 0, 5, 5, 6, 0, 0, 0, 0, 0}, {{2, 1}}},
    {"a ring around a pit: one top", 3, 3, {5, 5, 5, 5, 1, 5, 5, 5, 5}, {{1, 0}}},
    {"the whole raster flat", 3, 2, {3, 3, 3, 3, 3, 3}, {{1, 0}}},
};

TEST(FlatTops, SmallCasesGiveTheirStatedCells)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cellsOf(scanTops(c.heights.data(), c.nx, c.ny, 2.0f).tops), c.tops);
        EXPECT_EQ(cellsOf(reference::flatTopsLiteral(c.heights, c.nx, c.ny, 2.0f)), c.tops);
    }
}

// Smooth hills with noise, then rounded to a step (0: not rounded): a step of
// a decimetre or a metre makes plateaus of every size.
std::vector<float> hills(int nx, int ny, std::uint32_t seed, float step)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> h(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    const float fx = 0.2f + u(rng), fy = 0.2f + u(rng);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float v = 8.0f + 6.0f * std::sin(fx * static_cast<float>(x)) * std::cos(fy * static_cast<float>(y)) + u(rng);
            if (step > 0.0f) v = std::nearbyint(v / step) * step;
            h[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] = v;
        }
    return h;
}

TEST(FlatTops, TheScanIsTheLiteralTopsOnGeneratedRasters)
{
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {17, 13}, {40, 31}, {64, 48}};
    int compared = 0;
    for (const auto& [nx, ny] : sizes)
        for (const float step : {0.0f, 0.1f, 1.0f, 4.0f})
            for (std::uint32_t seed = 1; seed <= 8; ++seed) {
                const std::vector<float> h = hills(nx, ny, seed * 977u + static_cast<std::uint32_t>(nx), step);
                for (const float limit : {0.1f, 8.0f}) {
                    SCOPED_TRACE(::testing::Message() << nx << " x " << ny << " step " << step << " seed " << seed);
                    ASSERT_EQ(cellsOf(scanTops(h.data(), nx, ny, limit).tops),
                              cellsOf(reference::flatTopsLiteral(h, nx, ny, limit)));
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 8 * 4 * 8 * 2);
}

// A window of the raster sees only its own cells, and not those within
// `unknown` of an open side, which hold anything. Each top it finds is a top
// of the raster; each top of the raster that lies in the window but is not
// found lies within the unknown band's reach or in an open plateau's box.
TEST(FlatTops, AWindowFindsTheRastersTopsOrSaysWhereItCannotTell)
{
    std::mt19937 rng(5);
    const int nx = 48, ny = 40;
    for (const float step : {0.0f, 0.1f, 1.0f})
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            const std::vector<float> h = hills(nx, ny, seed, step);
            const auto whole = cellsOf(scanTops(h.data(), nx, ny, 6.0f).tops);
            std::uniform_int_distribution<int> cut(0, 20);
            const int x0 = cut(rng), y0 = cut(rng), x1 = nx - cut(rng), y1 = ny - cut(rng);
            const int w = x1 - x0, wh = y1 - y0;
            ScanFrame frame{x0 > 0, x1 < nx, y0 > 0, y1 < ny, cut(rng) % 4};
            std::vector<float> window(static_cast<std::size_t>(w) * static_cast<std::size_t>(wh));
            const auto depth = [&](int x, int y) {
                int d = std::numeric_limits<int>::max();
                if (frame.left) d = std::min(d, x);
                if (frame.right) d = std::min(d, w - 1 - x);
                if (frame.top) d = std::min(d, y);
                if (frame.bottom) d = std::min(d, wh - 1 - y);
                return d;
            };
            for (int y = 0; y < wh; ++y)
                for (int x = 0; x < w; ++x)
                    window[static_cast<std::size_t>(y * w + x)] =
                        depth(x, y) < frame.unknown ? std::numeric_limits<float>::quiet_NaN()
                                                    : h[static_cast<std::size_t>((y + y0) * nx + x + x0)];
            const TopScan scan = scanTops(window.data(), w, wh, 6.0f, frame);
            SCOPED_TRACE(::testing::Message() << "step " << step << " seed " << seed);
            for (const TIMBOD& t : scan.tops) {
                EXPECT_NE(std::find(whole.begin(), whole.end(), std::pair{t.X + x0, t.Y + y0}), whole.end());
                EXPECT_GT(depth(t.X, t.Y), frame.unknown);
            }
            for (const auto& [x, y] : whole) {
                if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
                const int wx = x - x0, wy = y - y0;
                const bool found = std::any_of(scan.tops.begin(), scan.tops.end(),
                                               [&](const TIMBOD& t) { return t.X == wx && t.Y == wy; });
                const bool inOpen = std::any_of(scan.open.begin(), scan.open.end(), [&](const OpenPlateau& p) {
                    return wx >= p.x0 && wx <= p.x1 && wy >= p.y0 && wy <= p.y1;
                });
                EXPECT_TRUE(found || inOpen || depth(wx, wy) <= frame.unknown) << x << ", " << y;
            }
        }
}

TEST(FlatTops, AKnownCellThatIsNoNumberFailsTheScan)
{
    std::vector<float> h(9, 1.0f);
    h[4] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(scanTops(h.data(), 3, 3, 2.0f), Failure);
    // Unknown cells are never read.
    h[4] = 1.0f;
    h[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NO_THROW(scanTops(h.data(), 3, 3, 2.0f, ScanFrame{true, false, false, false, 1}));
}

// The tops of scanTops in cleanup order that the window keeps, as the tile
// step orders and settles them.
std::vector<TIMBOD> windowTops(const std::vector<float>& h, int nx, int ny, float limit, const VariableWindow& w, double pixel)
{
    std::vector<TIMBOD> tops = scanTops(h.data(), nx, ny, limit).tops;
    const auto height = [&](const TIMBOD& t) { return h[static_cast<std::size_t>(t.Y * nx + t.X)]; };
    std::sort(tops.begin(), tops.end(), [&](const TIMBOD& p, const TIMBOD& q) {
        if (height(p) != height(q)) return height(p) > height(q);
        return p.X != q.X ? p.X < q.X : p.Y < q.Y;
    });
    std::vector<WindowCandidate> list;
    for (const TIMBOD& t : tops) list.push_back(WindowCandidate{t.X, t.Y, height(t)});
    const std::vector<std::uint8_t> removed = windowRemovals(list, w, pixel, h.data(), nx, ny);
    std::vector<TIMBOD> kept;
    for (std::size_t i = 0; i < tops.size(); ++i)
        if (!removed[i]) kept.push_back(tops[i]);
    return kept;
}

TEST(VariableWindow, KeepsTheHighestPointWithinEachRadiusTheLowerColumnThenRowOnTies)
{
    struct WindowCase {
        const char* name;
        int nx, ny;
        std::vector<float> heights;
        VariableWindow window;
        std::vector<std::pair<int, int>> kept;  // cleanup order
    };
    const std::vector<WindowCase> cases = {
        {"two tops 3 cells apart, radius 2: both", 5, 1, {9, 0, 0, 8, 0}, {0.0, 2.0}, {{0, 0}, {3, 0}}},
        {"radius 3: the lower goes", 5, 1, {9, 0, 0, 8, 0}, {0.0, 3.0}, {{0, 0}}},
        {"the radius is the lower top's own: 0.5 * 4 m, though the higher one's reaches it", 5, 1, {9, 0, 0, 4, 0},
         {0.5, 0.0}, {{0, 0}, {3, 0}}},
        {"and grows with its height: 0.5 * 7 m", 5, 1, {9, 0, 0, 7, 0}, {0.5, 0.0}, {{0, 0}}},
        {"equal heights: the lower column", 5, 1, {0, 7, 0, 7, 0}, {0.0, 2.0}, {{1, 0}}},
        {"equal heights in a column: the lower row", 1, 4, {7, 0, 7, 0}, {0.0, 2.0}, {{0, 0}}},
        {"radius 1 cell at the least: tops 2.83 cells apart both kept", 3, 3, {5, 0, 0, 0, 0, 0, 0, 0, 4}, {0.0, 0.0},
         {{0, 0}, {2, 2}}},
        {"a removed top still removes: 9 > 8 > 7 in a row", 5, 1, {9, 0, 8, 0, 7}, {0.0, 2.0}, {{0, 0}}},
        {"a higher cell that is no top removes: the 9 m top's flank", 7, 1, {0, 9, 8, 0, 5, 0, 0}, {0.0, 2.0}, {{1, 0}}},
        {"but not one beyond the radius", 7, 1, {0, 9, 8, 0, 0, 5, 0}, {0.0, 2.0}, {{1, 0}, {5, 0}}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cellsOf(windowTops(c.heights, c.nx, c.ny, 2.0f, c.window, 1.0)), c.kept);
        EXPECT_EQ(cellsOf(reference::variableWindowLiteral(c.heights, c.nx, c.ny, 2.0f, c.window.a, c.window.b, 1.0)), c.kept);
    }
}

TEST(VariableWindow, IsTheLiteralWindowOnGeneratedRasters)
{
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 23}, {23, 1}, {2, 2}, {3, 5}, {17, 13}, {64, 48}, {150, 90}};
    const VariableWindow windows[] = {{0.0, 0.0}, {0.07, 0.8}, {0.2, 1.5}, {0.0, 4.0}, {1.0, 0.0}};
    int compared = 0;
    for (const auto& [nx, ny] : sizes)
        for (const float step : {0.0f, 0.1f, 1.0f})
            for (std::uint32_t seed = 1; seed <= 4; ++seed) {
                const std::vector<float> h = hills(nx, ny, seed * 131u + static_cast<std::uint32_t>(ny), step);
                for (const VariableWindow& w : windows)
                    for (const double pixel : {0.25, 1.0}) {
                        SCOPED_TRACE(::testing::Message() << nx << " x " << ny << " step " << step << " seed " << seed
                                                          << " window " << w.a << "," << w.b << " pixel " << pixel);
                        ASSERT_EQ(cellsOf(windowTops(h, nx, ny, 3.0f, w, pixel)),
                                  cellsOf(reference::variableWindowLiteral(h, nx, ny, 3.0f, w.a, w.b, pixel)));
                        ++compared;
                    }
            }
    EXPECT_EQ(compared, 8 * 3 * 4 * 5 * 2);
}

TEST(VariableWindow, ARadiusThatIsNoNumberOrNoPixelSizeFails)
{
    EXPECT_THROW(windowRadius({0.1, 1.0}, 5.0f, 0.0), Failure);
    EXPECT_THROW(windowRadius({1.0, 0.0}, std::numeric_limits<float>::infinity(), 1.0), Failure);
    EXPECT_EQ(windowRadius({0.0, 0.2}, 5.0f, 0.5), 1.0);
    EXPECT_EQ(windowRadius({0.5, 1.0}, 4.0f, 0.5), 6.0);
}

}  // namespace
