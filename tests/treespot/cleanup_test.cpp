#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/failure.h"
#include "core/filters.h"
#include "core/raster_io.h"
#include "reference/treespot_cleanup.h"
#include "reference/treespot_detection.h"
#include "test_support.h"
#include "treespot/steps.h"
#include "treespot/steps.h"
#include "treespot_support.h"

using namespace forest;
using namespace forest::treespot;
using namespace forest::treespot::testkit;

namespace {

constexpr CleanupWeights DEFAULT_WEIGHTS{0.1, 0.2, 0.3};
constexpr int TOP_X = 60;
constexpr int TOP_Y = 60;

// A 121 x 121 raster of 20 m whose top at (60, 60) gives RALO 12.2 (at 0.4 m),
// RSLB 6.0 and RSMV 5.0:
// - the axial profiles fall 20, 19, ..., 14 and then stay at 14: six steps;
// - the south-east and north-west ones fall by 0.1 a cell for five steps
//   (7.07 cells), the north-east and south-west ones by 1 for three steps
//   (4.24 cells), and both then rise to 20; the middle four lengths are all 6;
// - the running totals of squared differences by lag are about 4, 6, 22, 30,
//   66, 130, 148 and 248 up to lag 5; the diagonal lag 4 then adds 0.32.
Raster figureRaster()
{
    Raster r(121 * 121, 20.0f);
    const auto set = [&](int dx, int dy, float v) { r[static_cast<std::size_t>((TOP_Y + dy) * 121 + TOP_X + dx)] = v; };
    for (int k = 1; k <= 60; ++k) {
        const float axial = k <= 6 ? 20.0f - static_cast<float>(k) : 14.0f;
        set(k, 0, axial);
        set(-k, 0, axial);
        set(0, k, axial);
        set(0, -k, axial);
        const float gentle = k <= 5 ? 20.0f - 0.1f * static_cast<float>(k) : 20.0f;
        set(k, k, gentle);
        set(-k, -k, gentle);
        const float steep = k <= 3 ? 20.0f - static_cast<float>(k) : 20.0f;
        set(k, -k, steep);
        set(-k, k, steep);
    }
    return r;
}

Window windowOf(const Raster& r, int nx, int ny, int x, int y)
{
    Window w{};
    fillWindow(r, nx, ny, x, y, w);
    return w;
}

// A window filled by a function of the offset.
template <typename F>
Window windowFrom(F value)
{
    Window w{};
    for (int dy = -WINDOW_RADIUS; dy <= WINDOW_RADIUS; ++dy)
        for (int dx = -WINDOW_RADIUS; dx <= WINDOW_RADIUS; ++dx) w[static_cast<std::size_t>(windowIndex(dx, dy))] = value(dx, dy);
    return w;
}

std::vector<TMAXIMUM> cleaned(TreespotData& d, const CleanupWeights& w, double pixelSize)
{
    applyCleanup(d, computeCleanup(d, w, pixelSize));
    return listOf(d);
}

std::vector<TMAXIMUM> referenceCleanup(const TreespotData& d, const CleanupWeights& w, double pixelSize,
                                       std::vector<float>* window = nullptr)
{
    return reference::cleanupLiteral(listOf(d), d.OBR2, d.NX, d.NY, w.WALO, w.WSLB, w.WSMV, pixelSize, window);
}

}  // namespace

TEST(CleanupEstimates, FiguresOfOneTop)
{
    EXPECT_EQ(allometricEstimate(20.0f, 0.4), 12.2);

    const CrownEstimates e = estimateCrown(windowOf(figureRaster(), 121, 121, TOP_X, TOP_Y), DEFAULT_WEIGHTS, 0.4);
    EXPECT_EQ(e.RALO, 12.2);
    EXPECT_EQ(e.RSLB, 6.0);
    EXPECT_EQ(e.RSMV, 5.0);
    EXPECT_EQ(e.CISTR, (0.1 * 12.2 + 0.2 * 6.0) + 0.3 * 5.0);
    EXPECT_NEAR(e.CISTR, 3.92, 1e-12);

    // Every profile falls for more than 33 cells: four of 33 and four of 33 sqrt(2).
    const Window cone = windowFrom([](int dx, int dy) { return 100.0f - static_cast<float>(std::max(std::abs(dx), std::abs(dy))); });
    EXPECT_EQ(slopeBreakEstimate(cone), 39.8);
    // A first step that is not lower gives a length of 0.
    const Window flat = windowFrom([](int, int) { return 7.0f; });
    EXPECT_EQ(slopeBreakEstimate(flat), 0.0);

    // The lag pair of rank p differs from the centre by 2^p, so every lag more
    // than doubles the total: the walk runs to the last pair, 25 sqrt(2).
    std::vector<std::pair<double, std::pair<int, bool>>> lags;
    for (int k = 1; k <= 25; ++k) {
        lags.push_back({static_cast<double>(k), {k, false}});
        lags.push_back({k * std::numbers::sqrt2, {k, true}});
    }
    std::sort(lags.begin(), lags.end());
    Window growing = windowFrom([](int, int) { return 0.0f; });
    for (std::size_t p = 0; p < lags.size(); ++p) {
        const int k = lags[p].second.first;
        const float v = std::ldexp(1.0f, static_cast<int>(p));
        const int axial[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        const int diagonal[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
        const auto& offsets = lags[p].second.second ? diagonal : axial;
        for (int i = 0; i < 4; ++i) growing[static_cast<std::size_t>(windowIndex(k * offsets[i][0], k * offsets[i][1]))] = v;
    }
    EXPECT_EQ(semivarianceEstimate(growing), 35.4);
}

TEST(CleanupEstimates, WindowReflectsAtTheEdges)
{
    Raster columns(60 * 60);
    for (int i = 0; i < 3600; ++i) columns[static_cast<std::size_t>(i)] = static_cast<float>(i % 60);
    const Window w = windowOf(columns, 60, 60, 2, 30);
    EXPECT_EQ(w[static_cast<std::size_t>(windowIndex(-2, 0))], 0.0f);
    EXPECT_EQ(w[static_cast<std::size_t>(windowIndex(-3, 0))], 0.0f);
    EXPECT_EQ(w[static_cast<std::size_t>(windowIndex(-4, 0))], 1.0f);
    EXPECT_EQ(w[static_cast<std::size_t>(windowIndex(-50, 0))], 47.0f);

    // A raster narrower than the window reflects again and again, like the
    // filters' margin: column 2 + 50 of six columns is column 4.
    Raster small(6 * 5);
    for (int i = 0; i < 30; ++i) small[static_cast<std::size_t>(i)] = static_cast<float>(i % 6 + 10 * (i / 6));
    const Window s = windowOf(small, 6, 5, 2, 2);
    EXPECT_EQ(s[static_cast<std::size_t>(windowIndex(50, 0))], 24.0f);
    EXPECT_EQ(s[static_cast<std::size_t>(windowIndex(0, -3))], 2.0f);
}

TEST(Cleanup, RemovesLowerTopsNearerThanTheClearingDistance)
{
    struct Case {
        const char* name;
        CleanupWeights weights;
        std::vector<TIMBOD> others;  // offsets from the top, in list order after it
        std::vector<TIMBOD> kept;
    };
    const std::vector<Case> cases = {
        // CISTR 3.92 with the default weights.
        {"3 cells go, 4 stay", DEFAULT_WEIGHTS, {{3, 0}, {0, -4}}, {{0, -4}}},
        // Only the semivariance weight: CISTR is exactly 5.
        {"equal to the distance stays", {0.0, 0.0, 1.0}, {{3, 4}, {3, 3}}, {{3, 4}}},
        {"zero weights remove nothing", {0.0, 0.0, 0.0}, {{1, 1}, {-1, 1}}, {{1, 1}, {-1, 1}}},
        // The second one moves into the first one's slot and is examined too.
        {"both neighbours go", DEFAULT_WEIGHTS, {{3, 0}, {2, 0}}, {}},
        {"a far top stays", DEFAULT_WEIGHTS, {{-40, 2}}, {{-40, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreespotData d = dataWith(121, 121, figureRaster());
        std::vector<TMAXIMUM> list = {top(TOP_X, TOP_Y, 20.0f)};
        for (const TIMBOD& o : c.others) list.push_back(top(TOP_X + o.X, TOP_Y + o.Y, 19.0f - static_cast<float>(list.size())));
        putList(d, list);
        const std::vector<TMAXIMUM> expected = referenceCleanup(d, c.weights, 0.4);
        const std::vector<TMAXIMUM> after = cleaned(d, c.weights, 0.4);
        ASSERT_EQ(after.size(), c.kept.size() + 1);
        EXPECT_EQ(after[0].X, TOP_X);
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(after[i + 1].X, TOP_X + c.kept[i].X);
            EXPECT_EQ(after[i + 1].Y, TOP_Y + c.kept[i].Y);
        }
        EXPECT_TRUE(sameList(after, expected));
    }
}

TEST(Cleanup, FailuresLeaveTheListAsItWas)
{
    const std::vector<TMAXIMUM> list = {top(TOP_X, TOP_Y, 20.0f), top(TOP_X + 3, TOP_Y, 18.0f)};
    TreespotData d = dataWith(121, 121, figureRaster());
    putList(d, list);
    try {
        applyCleanup(d, computeCleanup(d, DEFAULT_WEIGHTS, 0.0));
        ADD_FAILURE() << "a pixel size of 0 was accepted";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("pixel size must be greater than 0"), std::string::npos) << f.what();
    }
    EXPECT_TRUE(sameList(listOf(d), list));

    TreespotData outside = d;
    outside.LMLIST[1].X = 121;
    EXPECT_THROW(computeCleanup(outside, DEFAULT_WEIGHTS, 0.4), Failure);
    TreespotData unfiltered = d;
    unfiltered.OBR2.resize(100);
    EXPECT_THROW(computeCleanup(unfiltered, DEFAULT_WEIGHTS, 0.4), Failure);

    // A single top is never processed, so the pixel size does not matter.
    putList(d, {list[0]});
    EXPECT_EQ(cleaned(d, DEFAULT_WEIGHTS, 0.0).size(), 1u);
}

// A value that is not a number fails "Čistka maxim" whether the estimates meet
// it on a profile or only the display of the filtered raster does; either way
// the list, the window and the picture stay as they were.
TEST(Cleanup, NotANumberFailsTheHandlerAndChangesNothing)
{
    const Cell cells[] = {{TOP_X + 2, TOP_Y, 0.0f}, {0, 0, 0.0f}};  // on the east profile; off every profile
    for (Cell nanCell : cells) {
        SCOPED_TRACE(nanCell.x);
        nanCell.value = std::numeric_limits<float>::quiet_NaN();
        HeadlessHost host;
        TreespotApp app(host);
        app.data = dataWith(121, 121, figureRaster());
        app.data.OBR2[static_cast<std::size_t>(nanCell.y * 121 + nanCell.x)] = nanCell.value;
        const std::vector<TMAXIMUM> list = {top(TOP_X, TOP_Y, 20.0f), top(TOP_X + 3, TOP_Y, 18.0f)};
        putList(app.data, list);
        app.data.OKOLOLM[0] = 7.0f;
        app.fields.Image1.setSize(3, 3);
        try {
            app.Button13Click();
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find("not a number"), std::string::npos) << f.what();
        }
        EXPECT_TRUE(sameList(listOf(app.data), list));
        EXPECT_EQ(app.data.OKOLOLM[0], 7.0f);
        EXPECT_EQ(app.fields.Image1.width(), 3);
    }
}

TEST(Cleanup, HandlerShowsTheFilteredRasterWithTheSurvivors)
{
    HeadlessHost host;
    TreespotApp app(host);
    TreespotData& d = app.data;
    d = dataWith(121, 121, figureRaster());
    putList(d, {top(TOP_X, TOP_Y, 20.0f), top(TOP_X + 3, TOP_Y, 18.0f), top(TOP_X + 30, TOP_Y, 18.0f)});
    app.fields.showRadio.select(0);
    app.Button13Click();
    EXPECT_EQ(app.fields.showRadio.index, 1);
    ASSERT_EQ(app.fields.Image1.width(), 121);
    EXPECT_EQ(app.fields.Image1.pixel(TOP_X, TOP_Y), PURE_RED);
    EXPECT_EQ(app.fields.Image1.pixel(TOP_X + 30, TOP_Y), PURE_RED);
    EXPECT_NE(app.fields.Image1.pixel(TOP_X + 3, TOP_Y), PURE_RED);
    EXPECT_EQ(d.POCETLM, 2);

    // Right after start: nothing to clean, nothing to show, no failure.
    TreespotApp fresh(host);
    fresh.Button13Click();
    EXPECT_EQ(fresh.data.POCETLM, 0);
}

TEST(Cleanup, MatchesThePlainLoopsOnGeneratedRasters)
{
    const int sizes[][2] = {{7, 7}, {9, 60}, {48, 48}, {64, 50}, {150, 120}};
    const CleanupWeights weightSets[] = {DEFAULT_WEIGHTS, {1.0, 1.0, 1.0}, {0.5, 0.0, 0.0}, {0.0, 0.35, 0.0}, {0.0, 0.0, 0.7}, {0.0, 0.0, 0.0}};
    int removed = 0;
    for (const auto& s : sizes) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            TreespotData d;
            d.NX = s[0];
            d.NY = s[1];
            d.OBR1 = testutil::generatedRaster(s[0], s[1], seed, seed == 3);
            for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
                d.OBR2 = filterRaster(d.OBR1, s[0], s[1], kernel);
                for (const CleanupWeights& w : weightSets) {
                    for (double pixelSize : {0.4, 1.0, 0.1}) {
                        if (pixelSize != 0.4 && w.WALO == 0.0) continue;  // the pixel size matters to RALO only
                        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " seed " << seed << " kernel " << kernel
                                                        << " weights " << w.WALO << "/" << w.WSLB << "/" << w.WSMV
                                                        << " pixel " << pixelSize);
                        detectLocalMaxima(d, 0.1);
                        const int before = d.POCETLM;
                        std::vector<float> window;
                        const std::vector<TMAXIMUM> expected = referenceCleanup(d, w, pixelSize, &window);
                        ASSERT_TRUE(sameList(cleaned(d, w, pixelSize), expected));
                        if (!window.empty()) {
                            ASSERT_TRUE(std::equal(window.begin(), window.end(), d.OKOLOLM.begin()));
                        }
                        removed += before - d.POCETLM;
                        // A cleaned list stays as it is.
                        ASSERT_TRUE(sameList(cleaned(d, w, pixelSize), expected));
                    }
                }
            }
        }
    }
    EXPECT_GT(removed, 1000);
}

TEST(Cleanup, MatchesThePlainLoopsOnSharedRasters)
{
    int tested = 0;
    for (const SharedRaster& r : sharedRasters()) {
        const std::string file = sharedRasterFile(r);
        if (file.empty()) continue;
        TreespotData d;
        d.NX = r.nx;
        d.NY = r.ny;
        d.OBR1 = readRasterFile(file, r.nx, r.ny);
        for (int kernel : {1, 3}) {
            d.OBR2 = filterRaster(d.OBR1, r.nx, r.ny, kernel);
            for (double limit : {2.0, 10.0}) {
                SCOPED_TRACE(testing::Message() << r.folder << " kernel " << kernel << " limit " << limit);
                try {
                    detectLocalMaxima(d, limit);
                } catch (const Failure&) {
                    continue;  // more tops than the list holds
                }
                for (const CleanupWeights& w : {DEFAULT_WEIGHTS, CleanupWeights{1.0, 1.0, 1.0}}) {
                    TreespotData copy = d;
                    const std::vector<TMAXIMUM> expected = referenceCleanup(copy, w, r.pixelSize);
                    ASSERT_TRUE(sameList(cleaned(copy, w, r.pixelSize), expected));
                }
            }
        }
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no shared rasters at " << FOREST_SHARED_DATA;
}
