#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/failure.h"
#include "core/filters.h"
#include "core/raster_io.h"
#include "reference/treespot_detection.h"
#include "test_support.h"
#include "treespot/steps.h"
#include "treespot_support.h"

using namespace forest;
using namespace forest::treespot;
using namespace forest::treespot::testkit;

namespace {

struct DetectionCase {
    const char* name;
    std::vector<Cell> cells;  // on a 9 x 8 raster of 1.0
    double limit;
    std::vector<TIMBOD> expected;  // in list order
};

// Scanned: columns 2..6, rows 2..5.
const std::vector<DetectionCase> DETECTION_CASES = {
    {"single top", {{4, 3, 10.0f}}, 0.1, {{4, 3}}},
    {"plateau of two", {{4, 3, 10.0f}, {5, 3, 10.0f}}, 0.1, {}},
    {"plateau on the diagonal", {{4, 3, 10.0f}, {5, 4, 10.0f}}, 0.1, {}},
    {"limit reached counts", {{3, 3, 6.0f}, {6, 5, 5.9f}}, 6.0, {{3, 3}}},
    // 6.1f lies below the double 6.1; the limit is narrowed to single first.
    {"limit narrowed to single", {{3, 3, 6.1f}}, 6.1, {{3, 3}}},
    {"two-cell border never scanned",
     {{1, 5, 10.0f}, {4, 6, 10.0f}, {7, 2, 10.0f}, {4, 1, 10.0f}, {2, 2, 10.0f}, {6, 5, 9.0f}},
     0.1,
     {{2, 2}, {6, 5}}},
    {"higher first", {{2, 3, 12.5f}, {5, 4, 17.0f}}, 0.1, {{5, 4}, {2, 3}}},
    // Scan order 7, 7, 9: the partition sort puts the second seven first.
    {"equal heights", {{2, 2, 7.0f}, {2, 5, 7.0f}, {5, 3, 9.0f}}, 0.1, {{5, 3}, {2, 5}, {2, 2}}},
    // Columns outer: (2,5) 7, (4,4) 9, (5,2) 7 -> 9, (5,2), (2,5). Rows outer
    // would list (5,2) first and end with the sevens the other way round.
    {"equal heights in column order", {{5, 2, 7.0f}, {2, 5, 7.0f}, {4, 4, 9.0f}}, 0.1, {{4, 4}, {5, 2}, {2, 5}}},
};

class DetectionCases : public ::testing::TestWithParam<DetectionCase> {};

std::vector<TMAXIMUM> referenceDetection(const TreespotData& d, double limit)
{
    return reference::detectLiteral(d.OBR1, d.OBR2, d.NX, d.NY, limit);
}

}  // namespace

TEST_P(DetectionCases, FindsTheListedTopsInOrder)
{
    const DetectionCase& c = GetParam();
    TreespotData d = dataWith(9, 8, rasterWith(9, 8, 1.0f, c.cells));
    d.POCETLM = 3;  // an earlier list is discarded
    detectLocalMaxima(d, c.limit);
    ASSERT_EQ(d.POCETLM, static_cast<int>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(d.LMLIST[i].X, c.expected[i].X) << "entry " << i;
        EXPECT_EQ(d.LMLIST[i].Y, c.expected[i].Y) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionCases, ::testing::ValuesIn(DETECTION_CASES),
                         [](const auto& test) {
                             std::string n = test.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Detection, RecordsBothHeightsAndClearsCoordinates)
{
    TreespotData d = dataWith(9, 8, rasterWith(9, 8, 1.0f, {{4, 3, 10.5f}}));
    d.LMLIST[0].REALX = 5.0;
    d.LMLIST[0].REALY = 6.0;
    detectLocalMaxima(d, 6.05);
    ASSERT_EQ(d.POCETLM, 1);
    EXPECT_EQ(d.LMLIST[0].FLTH, 10.5f);
    EXPECT_EQ(d.LMLIST[0].REALH, 110.5f);
    EXPECT_EQ(d.LMLIST[0].REALX, 0.0);
    EXPECT_EQ(d.LMLIST[0].REALY, 0.0);
    EXPECT_EQ(d.MINIMALNIVYSKA, 6.05f);

    TreespotData tiny = dataWith(4, 30, Raster(120, 5.0f));
    detectLocalMaxima(tiny, 0.1);
    EXPECT_EQ(tiny.POCETLM, 0);
}

TEST(Detection, FailuresLeaveTheDataAsItWas)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Peaks on every second cell: (NX - 4) / 2 + 1 per row and column.
    const auto peaks = [](int n) {
        Raster r(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 1.0f);
        for (int y = 2; y <= n - 3; y += 2)
            for (int x = 2; x <= n - 3; x += 2) r[static_cast<std::size_t>(y * n + x)] = 10.0f;
        return r;
    };
    struct Case {
        const char* name;
        TreespotData data;
    };
    std::vector<Case> cases;
    cases.push_back({"not a number at a top", dataWith(9, 8, rasterWith(9, 8, 1.0f, {{4, 3, nan}}))});
    cases.push_back({"not a number beside a top", dataWith(9, 8, rasterWith(9, 8, 1.0f, {{4, 3, 9.0f}, {3, 2, nan}}))});
    cases.push_back({"10201 tops", dataWith(206, 206, peaks(206))});
    TreespotData unfiltered = dataWith(9, 8, Raster(72, 1.0f));
    unfiltered.OBR2.resize(10);
    cases.push_back({"filtered raster of another size", unfiltered});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        putList(c.data, {top(1, 1, 3.0f), top(2, 2, 4.0f)});
        c.data.MINIMALNIVYSKA = 2.0f;
        EXPECT_THROW(detectLocalMaxima(c.data, 6.0), Failure);
        EXPECT_EQ(c.data.POCETLM, 2);
        EXPECT_EQ(c.data.LMLIST[1].FLTH, 4.0f);
        EXPECT_EQ(c.data.MINIMALNIVYSKA, 2.0f);
    }

    // A not-a-number that no comparison reaches (outside the tested blocks)
    // does no harm, and exactly 10000 tops fit.
    TreespotData quiet = dataWith(9, 8, rasterWith(9, 8, 1.0f, {{0, 0, nan}, {4, 3, 9.0f}}));
    detectLocalMaxima(quiet, 6.0);
    EXPECT_EQ(quiet.POCETLM, 1);
    TreespotData full = dataWith(204, 204, peaks(204));
    detectLocalMaxima(full, 6.0);
    EXPECT_EQ(full.POCETLM, 10000);
}

TEST(Detection, MatchesThePlainLoopsOnGeneratedRasters)
{
    const int sizes[][2] = {{5, 5}, {6, 40}, {40, 6}, {48, 48}, {101, 77}, {256, 203}};
    int compared = 0;
    for (const auto& s : sizes) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            for (bool plateaus : {false, true}) {
                const Raster source = testutil::generatedRaster(s[0], s[1], seed, plateaus);
                for (int kernel = -1; kernel < KERNEL_COUNT; ++kernel) {
                    TreespotData d;
                    d.NX = s[0];
                    d.NY = s[1];
                    d.OBR1 = source;
                    d.OBR2 = kernel < 0 ? source : filterRaster(source, s[0], s[1], kernel);
                    for (double limit : {0.1, 15.0, 21.5}) {
                        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " seed " << seed << " kernel " << kernel
                                                        << " limit " << limit);
                        detectLocalMaxima(d, limit);
                        ASSERT_TRUE(sameList(listOf(d), referenceDetection(d, limit)));
                        compared += d.POCETLM;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

TEST(Detection, MatchesThePlainLoopsOnSharedRasters)
{
    int tested = 0;
    for (const SharedRaster& r : sharedRasters()) {
        const std::string file = sharedRasterFile(r);
        if (file.empty()) continue;
        TreespotData d;
        d.NX = r.nx;
        d.NY = r.ny;
        d.OBR1 = readRasterFile(file, r.nx, r.ny);
        for (int kernel : {0, 3}) {
            d.OBR2 = filterRaster(d.OBR1, r.nx, r.ny, kernel);
            for (double limit : {2.0, 6.0, 16.0}) {
                SCOPED_TRACE(testing::Message() << r.folder << " kernel " << kernel << " limit " << limit);
                std::vector<TMAXIMUM> expected;
                try {
                    expected = referenceDetection(d, limit);
                } catch (const std::runtime_error&) {
                    EXPECT_THROW(detectLocalMaxima(d, limit), Failure);
                    continue;
                }
                detectLocalMaxima(d, limit);
                ASSERT_TRUE(sameList(listOf(d), expected));
            }
        }
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no shared rasters at " << FOREST_SHARED_DATA;
}
