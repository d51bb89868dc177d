#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/filters.h"
#include "frame/maxima.h"
#include "core/raster_io.h"
#include "crownflood/flooding.h"
#include "reference/flooding_worklist.h"

namespace forest::crownflood {
namespace {

struct Top {
    int x, y;
    float flth;
};

std::vector<TMAXIMUM> makeTops(const std::vector<Top>& tops)
{
    std::vector<TMAXIMUM> list;
    for (const Top& t : tops) {
        TMAXIMUM m;
        m.X = t.x;
        m.Y = t.y;
        m.FLTH = t.flth;
        list.push_back(m);
    }
    return list;
}

struct FloodCase {
    std::string name;
    int nx, ny;
    std::vector<float> heights;
    std::vector<Top> tops;
    float limit, malo;
    std::vector<std::int16_t> expected;
};

// 20 + 0.3f rounds down in single (20.299999237...), below the exact sum.
const float SUM_20_MALO = 20.0f + 0.3f;

const std::vector<FloodCase> FLOOD_CASES = {
    {"ConeFromOneTop", 5, 3,
     {6, 7, 8, 7, 6,
      7, 8, 9, 8, 7,
      6, 7, 8, 7, 6},
     {{2, 1, 9}}, 3, 0.3f,
     {66, 66, 66, 66, 66,
      66, 66, 66, 66, 66,
      66, 66, 66, 66, 66}},
    // A pixel equal to the limit stays 0, one just above it is taken.
    {"LimitIsStrict", 3, 1, {3, 9, std::nextafter(3.0f, 4.0f)}, {{1, 0, 9}}, 3, 0.3f, {0, 66, 66}},
    // The top itself is labelled and expanded though it lies below the limit.
    {"TopBelowLimit", 4, 1, {3.5f, 2, 1, 3.5f}, {{1, 0, 2}}, 3, 2.0f, {66, 66, 0, 0}},
    // head + MALO in single equals the left neighbour (not taken) and lies just
    // above the right one (taken); the exact sum would take both.
    {"ToleranceIsStrictInSingle", 3, 1, {SUM_20_MALO, 20, std::nextafter(SUM_20_MALO, 0.0f)}, {{1, 0, 20}}, 3, 0.3f,
     {0, 66, 66}},
    {"PlateauWithTolerance", 4, 1, {9, 9, 9, 4}, {{0, 0, 9}}, 3, 0.3f, {66, 66, 66, 66}},
    {"PlateauWithoutTolerance", 4, 1, {9, 9, 9, 4}, {{0, 0, 9}}, 3, 0.0f, {66, 0, 0, 0}},
    // Climbing in steps each smaller than the tolerance.
    {"ClimbInSmallSteps", 4, 1, {9, 9.2f, 9.4f, 9.8f}, {{0, 0, 9}}, 3, 0.3f, {66, 66, 66, 0}},
    {"TopInLastCorner", 3, 2,
     {7, 8, 9,
      8, 9, 10},
     {{2, 1, 10}}, 3, 0.3f,
     {66, 66, 66,
      66, 66, 66}},
    // Both tops stay in the list; the earlier label grows from a pixel showing
    // the later one.
    {"TwoTopsOnOnePixel", 3, 1, {7, 9, 8}, {{1, 0, 9}, {1, 0, 9}}, 3, 0.3f, {66, 67, 66}},
    // The valley pixel goes to the crown whose point was inserted last among the
    // points of equal height: the right slope (67) before the left one (66).
    {"ValleyBetweenEqualTops", 7, 1, {5, 9, 7, 6, 7, 9, 5}, {{1, 0, 9}, {5, 0, 9}}, 3, 0.3f,
     {66, 66, 66, 67, 67, 67, 67}},
    {"EmptyList", 2, 2, {9, 8, 8, 7}, {}, 3, 0.3f, {0, 0, 0, 0}},
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodCases : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodCases, GivesTheExpectedLabels)
{
    const FloodCase& c = GetParam();
    const std::vector<TMAXIMUM> tops = makeTops(c.tops);
    const int count = static_cast<int>(tops.size());
    EXPECT_EQ(floodFromTops(c.heights, c.nx, c.ny, tops.data(), count, c.limit, c.malo), c.expected);
    EXPECT_EQ(reference::floodWithWorkList(c.heights, c.nx, c.ny, tops.data(), count, c.limit, c.malo), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Flooding, FloodCases, ::testing::ValuesIn(FLOOD_CASES),
                         [](const auto& test) { return test.param.name; });

TEST(Flooding, RefusesInputItCannotFlood)
{
    const std::vector<float> heights = {1, 2, 3, 4};
    const std::vector<TMAXIMUM> inside = makeTops({{1, 1, 4}});
    EXPECT_THROW(floodFromTops({1, 2, 3}, 2, 2, inside.data(), 1, 0.5f, 0.3f), Failure);
    for (const Top& outside : std::vector<Top>{{2, 0, 4}, {0, 2, 4}, {-1, 0, 4}, {0, -1, 4}}) {
        const std::vector<TMAXIMUM> tops = makeTops({{1, 1, 4}, outside});
        EXPECT_THROW(floodFromTops(heights, 2, 2, tops.data(), 2, 0.5f, 0.3f), Failure) << outside.x << "," << outside.y;
    }
    const std::vector<TMAXIMUM> unordered = makeTops({{0, 0, 1}, {1, 0, 2}, {1, 1, 4}});
    EXPECT_THROW(floodFromTops(heights, 2, 2, unordered.data(), 3, 0.5f, 0.3f), Failure);
}

TEST(Flooding, HeightNotANumberFailsWhenReached)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<TMAXIMUM> top = makeTops({{0, 0, 9}});
    EXPECT_THROW(floodFromTops({9, 8, nan}, 3, 1, top.data(), 1, 3, 0.3f), Failure);
    // Behind the limit the NaN is never compared.
    EXPECT_EQ(floodFromTops({9, 1, nan}, 3, 1, top.data(), 1, 3, 0.3f), (std::vector<std::int16_t>{66, 0, 0}));
}

// Rasters with many ties: hills quantised to steps (plateaus, equal tops), a
// plain of one height, random levels (signed zeros, below zero); tops sharing pixels, tops with equal or
// stale heights, MALO = 0 and limits on a level.
std::vector<float> generatedHeights(std::mt19937& rng, int nx, int ny, int style)
{
    std::vector<float> heights(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    struct Hill {
        int x, y;
        float peak, slope;
    };
    std::vector<Hill> hills;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
        hills.push_back({static_cast<int>(rng() % static_cast<unsigned>(nx)), static_cast<int>(rng() % static_cast<unsigned>(ny)), 6.0f + static_cast<float>(rng() % 8),
                         0.25f * static_cast<float>(1 + rng() % 4)});
    const float levels[] = {-1.5f, -0.0f, 0.0f, 3.0f, 3.5f, 4.0f, 5.0f, 5.25f, 7.0f, 9.0f};
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float v = 0.0f;
            if (style == 0) {
                for (const Hill& h : hills) {
                    const float d = std::sqrt(static_cast<float>((x - h.x) * (x - h.x) + (y - h.y) * (y - h.y)));
                    v = std::max(v, h.peak - h.slope * d);
                }
                v = std::floor(v * 4.0f) / 4.0f;
                if (rng() % 10 == 0) v += 0.25f * static_cast<float>(rng() % 3);
            } else if (style == 1) {
                v = rng() % 20 == 0 ? levels[rng() % 10] : 5.0f;
            } else {
                v = levels[rng() % 10];
            }
            heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] = v;
        }
    return heights;
}

// Random tops (some sharing a pixel, some with a stale height), in list order.
std::vector<TMAXIMUM> randomTops(std::mt19937& rng, const std::vector<float>& heights, int nx, int ny)
{
    const float levels[] = {0.5f, 3.0f, 5.0f, 9.0f};
    const int topCount = static_cast<int>(rng() % 14);
    std::vector<Top> tops;
    for (int i = 0; i < topCount; ++i) {
        Top t{static_cast<int>(rng() % static_cast<unsigned>(nx)), static_cast<int>(rng() % static_cast<unsigned>(ny)), 0};
        if (i > 0 && rng() % 5 == 0) t = tops[rng() % tops.size()];  // a shared pixel
        t.flth = rng() % 6 == 0 ? levels[rng() % 4] : heights[static_cast<std::size_t>(t.y * nx + t.x)];
        tops.push_back(t);
    }
    std::stable_sort(tops.begin(), tops.end(), [](const Top& a, const Top& b) { return a.flth > b.flth; });
    if (!tops.empty() && rng() % 4 == 0) tops.front().flth = 0.0f;  // the head needs no order
    return makeTops(tops);
}

// Floods with the program and with the work list; returns the labelled pixels.
long expectSameAsWorkList(const std::vector<float>& heights, int nx, int ny, const std::vector<TMAXIMUM>& list,
                          float limit, float malo, int round)
{
    const int count = static_cast<int>(list.size());
    const auto fast = floodFromTops(heights, nx, ny, list.data(), count, limit, malo);
    const auto literal = reference::floodWithWorkList(heights, nx, ny, list.data(), count, limit, malo);
    EXPECT_EQ(fast.size(), literal.size());
    const auto mismatch = std::mismatch(fast.begin(), fast.end(), literal.begin());
    EXPECT_TRUE(mismatch.first == fast.end())
        << "round " << round << " (" << nx << " x " << ny << ", " << count << " tops, limit " << limit << ", malo "
        << malo << "): first difference at pixel " << (mismatch.first - fast.begin()) << ": " << *mismatch.first
        << " instead of " << *mismatch.second;
    return std::count_if(fast.begin(), fast.end(), [](std::int16_t l) { return l != 0; });
}

TEST(Flooding, MatchesTheWorkListOnGeneratedRasters)
{
    std::mt19937 rng(20240611);
    const float tolerances[] = {0.0f, 0.25f, 0.3f, 1.0f, 9.0f};
    const float limits[] = {0.1f, 3.0f, 3.5f, 5.0f, -2.0f};  // below zero: negative and signed-zero heights flood
    long labelled = 0;
    long cells = 0;
    for (int round = 0; round < 600 && !HasFailure(); ++round) {
        const int nx = 1 + static_cast<int>(rng() % (round % 10 == 0 ? 3 : 45));
        const int ny = 1 + static_cast<int>(rng() % (round % 10 == 1 ? 3 : 45));
        const std::vector<float> heights = generatedHeights(rng, nx, ny, round % 3);
        const std::vector<TMAXIMUM> list = randomTops(rng, heights, nx, ny);
        const float limit = limits[rng() % 5];
        const float malo = tolerances[rng() % 5];
        labelled += expectSameAsWorkList(heights, nx, ny, list, limit, malo, round);
        cells += static_cast<long>(nx) * ny;
    }
    // The cases must flood a fair share of the pixels to test the order at all.
    EXPECT_GT(labelled * 3, cells);
}

// Infinities and heights that are not numbers among the generated heights, on
// the tops' own pixels too, and an infinite tolerance: the flooding fails
// exactly when the work list fails, and otherwise gives its labels.
TEST(Flooding, MatchesTheWorkListWithInfinitiesAndNotANumber)
{
    std::mt19937 rng(5077);
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN()};
    const float tolerances[] = {0.0f, 0.3f, 2.0f, inf};
    int failures = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        const int nx = 1 + static_cast<int>(rng() % 30);
        const int ny = 1 + static_cast<int>(rng() % 30);
        std::vector<float> heights = generatedHeights(rng, nx, ny, round % 3);
        const auto rarity = static_cast<unsigned>(20 + rng() % 400);
        for (float& h : heights)
            if (rng() % rarity == 0) h = specials[rng() % (round % 2 == 0 ? 2 : 3)];
        std::vector<TMAXIMUM> list = randomTops(rng, heights, nx, ny);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0 && std::isnan(list[i].FLTH)) list[i].FLTH = list[i - 1].FLTH;  // the list holds numbers
            if (rng() % 4 == 0) heights[static_cast<std::size_t>(list[i].Y * nx + list[i].X)] = specials[rng() % 3];
        }
        const float limit = rng() % 2 == 0 ? -inf : 3.0f;
        const float malo = tolerances[rng() % 4];
        const int count = static_cast<int>(list.size());
        std::vector<std::int16_t> literal;
        bool literalFailed = false;
        try {
            literal = reference::floodWithWorkList(heights, nx, ny, list.data(), count, limit, malo);
        } catch (const Failure&) {
            literalFailed = true;
            ++failures;
        }
        if (literalFailed)
            EXPECT_THROW(floodFromTops(heights, nx, ny, list.data(), count, limit, malo), Failure) << "round " << round;
        else
            EXPECT_EQ(floodFromTops(heights, nx, ny, list.data(), count, limit, malo), literal) << "round " << round;
    }
    // Both outcomes must be common for the comparison to mean anything.
    EXPECT_GT(failures, 30);
    EXPECT_LT(failures, 270);
}

// Heights a few units in the last place apart around the points where the
// leading bits of a height change (0, 2, 4, 16 and their negatives), with
// tolerances of a few such units: the flooding climbs and descends across
// those points while many pixels share each height.
TEST(Flooding, MatchesTheWorkListOnHeightsUnitsInTheLastPlaceApart)
{
    std::mt19937 rng(7031);
    const float bases[] = {0.0f, -0.0f, 2.0f, 4.0f, 16.0f, -4.0f};
    long labelled = 0;
    long cells = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        const int nx = 1 + static_cast<int>(rng() % 40);
        const int ny = 1 + static_cast<int>(rng() % 40);
        const float base = bases[rng() % 6];
        const int spread = 1 + static_cast<int>(rng() % 12);
        std::vector<float> heights(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
        for (float& h : heights) {
            h = base;
            const int steps = static_cast<int>(rng() % static_cast<unsigned>(2 * spread + 1)) - spread;
            for (int s = 0; s < std::abs(steps); ++s)
                h = std::nextafter(h, steps > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        }
        const std::vector<TMAXIMUM> list = randomTops(rng, heights, nx, ny);
        const float ulp = std::max(std::nextafter(std::fabs(base), 1e9f) - std::fabs(base), std::numeric_limits<float>::denorm_min());
        const float malo = rng() % 4 == 0 ? 0.0f : ulp * static_cast<float>(1 + rng() % 8);
        const float limit = rng() % 3 == 0 ? base : -100.0f;
        labelled += expectSameAsWorkList(heights, nx, ny, list, limit, malo, round);
        cells += static_cast<long>(nx) * ny;
    }
    EXPECT_GT(labelled * 3, cells);
}

// Real canopy height models, smoothed, with their local maxima as tops.
TEST(Flooding, MatchesTheWorkListOnRealCanopies)
{
    struct Canopy {
        const char* file;
        int nx, ny;
    };
    for (const Canopy& c : {Canopy{"/pycrown_nz/chm.bin", 278, 195}, Canopy{"/kootenay/chm_nodata0.bin", 287, 218}}) {
        const std::string path = std::string(FOREST_SHARED_DATA) + c.file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not here";
        const Raster smooth = filterRaster(readRasterFile(path, c.nx, c.ny), c.nx, c.ny, 0);
        std::vector<TMAXIMUM> tops;
        for (int y = 1; y + 1 < c.ny; ++y)
            for (int x = 1; x + 1 < c.nx; ++x) {
                const float v = smooth[static_cast<std::size_t>(y * c.nx + x)];
                bool highest = v > 2.0f;
                for (int dy = -1; dy <= 1 && highest; ++dy)
                    for (int dx = -1; dx <= 1 && highest; ++dx)
                        if ((dx != 0 || dy != 0) && !(v > smooth[static_cast<std::size_t>((y + dy) * c.nx + x + dx)])) highest = false;
                if (highest) tops.push_back(makeTops({{x, y, v}}).front());
            }
        ASSERT_GT(tops.size(), 50u) << path;
        QUICKMAXSORT(tops.data(), 0, static_cast<int>(tops.size()) - 1);
        const int count = static_cast<int>(tops.size());
        for (const float malo : {0.0f, 0.3f, 2.0f})
            EXPECT_EQ(floodFromTops(smooth, c.nx, c.ny, tops.data(), count, 2.0f, malo),
                      reference::floodWithWorkList(smooth, c.nx, c.ny, tops.data(), count, 2.0f, malo))
                << path << ", tolerance " << malo;
    }
}

// Millions of tops, as a large tile of crownmap may hold: the labels of the
// later tops are kept apart from the flooding's cells, and the last top (on
// its own pixel at the right end) still grows into its valley.
TEST(Flooding, LabelsOfMillionsOfTops)
{
    constexpr std::int32_t count = (1 << 23) + 16;
    std::vector<TMAXIMUM> tops(static_cast<std::size_t>(count), makeTops({{0, 0, 9}}).front());
    tops.back().X = 3;
    const std::vector<std::int32_t> labels = forest::floodFromTops({5, 0, 5, 5}, 4, 1, tops, 1.0f, 1.0f, 1);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{count - 1, 0, count, count}));
}

TEST(CrownDisplay, PaintsLabelColoursAndEnlargesThePicture)
{
    Picture picture;
    picture.setSize(5, 1);
    const Rgb16 white{65535, 65535, 65535};
    for (int x = 0; x < 5; ++x) picture.setPixel(x, 0, white);

    paintLabels({0, 66, 67, 68, 1065, 10064}, 3, 2, picture);

    ASSERT_EQ(picture.width(), 5);
    ASSERT_EQ(picture.height(), 2);
    EXPECT_EQ(picture.pixel(0, 0), (Rgb16{0, 0, 0}));
    EXPECT_EQ(picture.pixel(1, 0), (Rgb16{0, 31320, 0}));          // 66 mod 3 = 0: green
    EXPECT_EQ(picture.pixel(2, 0), (Rgb16{31340, 31340, 0}));      // 67 mod 3 = 1: yellow
    EXPECT_EQ(picture.pixel(0, 1), (Rgb16{0, 31360, 31360}));      // 68 mod 3 = 2: cyan
    EXPECT_EQ(picture.pixel(1, 1), (Rgb16{0, 31300, 0}));          // 1065: brightness of 65
    EXPECT_EQ(picture.pixel(2, 1), (Rgb16{0, 31280, 31280}));      // 10064
    EXPECT_EQ(picture.pixel(4, 0), white);                         // outside the raster: kept
    EXPECT_EQ(picture.pixel(4, 1), (Rgb16{0, 0, 0}));              // new area: black
}

}  // namespace
}  // namespace forest::crownflood
