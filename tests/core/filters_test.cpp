/*
 * Checks the raster filters both by calling them directly and through the button handler, which
 * takes its kernel from the form fields and writes its result into CoreData. Kernels 0 and 1 are
 * Gaussians over 3 x 3 and 7 x 7 cells; 2, 3 and 4 are medians over 3 x 3, 5 x 5 and 7 x 7.
 * Rasters are flat vectors with cell (x, y) at y * width + x. One test holds the fast kernels to a
 * plain reference version; the others pin weights, borders and values that are not a number on
 * small rasters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/failure.h"
#include "core/filters.h"
#include "frame/frame.h"
#include "reference/filters_literal.h"
#include "test_support.h"

using namespace forest;

namespace {

// Index of the first cell where two rasters differ in their bits, or -1.
long firstDifference(const Raster& a, const Raster& b)
{
    // Rasters of different size count as differing at cell 0, which lets the loop below index both
    // with one bound.
    if (a.size() != b.size()) return 0;
    // Bytes are compared instead of values because == would call 0.0 and -0.0 equal, and a NaN
    // unequal to its own copy.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    return -1;
}

}  // namespace

TEST(Filters, FastKernelsMatchThePlainLoopsBitForBit)
{
    // Unequal sides such as 300 x 9 expose swapped axes. The small sizes are there for the
    // borders: in 5 x 4 no cell has a full 7 x 7 window around it.
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {1, 9}, {9, 1}, {2, 3}, {5, 4}, {7, 7}, {8, 13}, {33, 17}, {64, 61}, {300, 9}};
    std::uint32_t seed = 1;
    for (const auto& [nx, ny] : sizes) {
        for (const bool plateaus : {false, true}) {
            // The ten sizes, with and without plateaus, use seeds 1 to 20, so no two rasters share
            // one.
            const Raster src = testutil::generatedRaster(nx, ny, seed++, plateaus);
            for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
                const Raster fast = filterRaster(src, nx, ny, kernel);
                const Raster plain = reference::filterLiteral(src, nx, ny, kernel);
                const long at = firstDifference(fast, plain);
                EXPECT_EQ(at, -1) << "kernel " << kernel << ", " << nx << " x " << ny << ", cell " << at << ": "
                                  << (at >= 0 ? fast[static_cast<std::size_t>(at)] : 0) << " vs "
                                  << (at >= 0 ? plain[static_cast<std::size_t>(at)] : 0);
            }
        }
    }
}

TEST(Filters, GaussianWeights)
{
    const std::vector<float> w = gaussianWeights(1, 1.0f);
    // The unscaled weights are exp(-d²): 1 in the centre, four axial cells at 0.3679 and four
    // diagonal ones at 0.1353, together about 3.013. Dividing by that sum makes the centre weight
    // w[4] about 0.332.
    const float s = ((1.0f + 4.0f * static_cast<float>(std::exp(-1.0))) + 4.0f * static_cast<float>(std::exp(-2.0)));
    EXPECT_NEAR(s, 3.01f, 0.01f);
    EXPECT_NEAR(w[4], 1.0f / 3.01f, 1e-3f);
    EXPECT_EQ(w[1], w[3]);  // axial neighbours alike
    EXPECT_EQ(w[0], w[8]);  // diagonal ones alike
}

TEST(Filters, GaussCornerSeesTheMirroredNeighbourhood)
{
    // 3 x 3 raster with distinct powers of two so that each weight shows.
    const Raster src = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    const std::vector<float> w = gaussianWeights(1, 1.0f);
    // Extended rows around (0, 0): (0,0) (0,0) (1,0) / (0,0) (0,0) (1,0) / (0,1) (0,1) (1,1).
    const float p[3][3] = {{1, 1, 2}, {1, 1, 2}, {8, 8, 16}};  // [row][column]
    float h = 0.0f;
    // The sum runs column by column, and down the rows within a column, because the check below is
    // exact and float addition depends on its order. The weights are indexed by column first, the
    // patch by row first: dx = 1, dy = -1 pairs w[6] with p[0][2].
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) h = w[static_cast<std::size_t>((dx + 1) * 3 + dy + 1)] * p[dy + 1][dx + 1] + h;
    EXPECT_EQ(filterRaster(src, 3, 3, 0)[0], h);
}

TEST(Filters, ConstantRasterStaysConstant)
{
    const Raster src(9 * 8, 12.5f);
    for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
        const Raster out = filterRaster(src, 9, 8, kernel);
        // The Gaussians may be off by the rounding of their weighted sum. A median returns one of
        // the values in its window, so its tolerance is zero.
        for (const float v : out) EXPECT_NEAR(v, 12.5f, kernel < 2 ? 1e-5f : 0.0f) << "kernel " << kernel;
    }
}

TEST(Filters, MedianRemovesInnerSpikesAndKeepsItsBorder)
{
    Raster src(7 * 6, 1.0f);
    src[3 * 7 + 3] = 50.0f;  // inside
    src[0 * 7 + 4] = 60.0f;  // on the outermost row
    const Raster m3 = filterRaster(src, 7, 6, 2);
    // The window around (3, 3) holds eight ones and the 50; the fifth of the nine sorted values is
    // 1.
    EXPECT_EQ(m3[3 * 7 + 3], 1.0f);
    EXPECT_EQ(m3[4], 60.0f);

    const Raster ramp = testutil::generatedRaster(9, 9, 5);
    // A 5 x 5 window reaches two cells out, so on a 9 x 9 raster only x and y from 2 to 6 have a
    // full window. The cells outside that range must come through unchanged.
    const Raster m5 = filterRaster(ramp, 9, 9, 3);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            if (x < 2 || x > 6 || y < 2 || y > 6) {
                EXPECT_EQ(m5[static_cast<std::size_t>(y * 9 + x)], ramp[static_cast<std::size_t>(y * 9 + x)]);
            }
}

TEST(Filters, NotANumberFailsTheMediansAndPassesTheGaussians)
{
    Raster src(6 * 6, 3.0f);
    // Index 14 on a raster 6 wide is cell (2, 2).
    src[14] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(filterRaster(src, 6, 6, 2), Failure);
    const Raster g = filterRaster(src, 6, 6, 0);
    EXPECT_TRUE(std::isnan(g[14]));
    // Index 35 is cell (5, 5), three columns and rows from the NaN and so beyond the reach of the
    // 3 x 3 window.
    EXPECT_NEAR(g[35], 3.0f, 1e-5f);
}

// Through "Filtrovat": a median that meets a value that is not a number fails
// and leaves the filtered raster and the display choice as they were; the
// Gaussians spread it over their window without a failure.
TEST(Filters, NotANumberThroughTheButtonForEveryKernel)
{
    CoreData data;
    data.NX = 15;
    data.NY = 15;
    data.OBR1 = testutil::generatedRaster(15, 15, 4);
    data.OBR1[7 * 15 + 7] = std::numeric_limits<float>::quiet_NaN();
    for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
        SCOPED_TRACE(kernel);
        // Two cells cannot be the result for a 15 x 15 raster, so a handler that touches the
        // filtered raster before it fails is noticed.
        data.OBR2 = {1.0f, 2.0f};
        FrameFields fields;
        fields.showRadio.select(0);
        fields.filtrRadio.select(kernel);
        if (kernel >= 2) {
            EXPECT_THROW(Button3Click(data, fields), Failure);
            EXPECT_EQ(data.OBR2, (Raster{1.0f, 2.0f}));
            EXPECT_EQ(fields.showRadio.index, 0);
            continue;
        }
        Button3Click(data, fields);
        // With the NaN at (7, 7), reach 1 marks the 9 cells from 6 to 8 and reach 3 the 49 cells
        // from 4 to 10, well away from the mirrored borders.
        const int reach = kernel == 0 ? 1 : 3;  // half of the 3 x 3 and the 7 x 7 window
        for (int y = 0; y < 15; ++y)
            for (int x = 0; x < 15; ++x) {
                const bool inWindow = std::abs(x - 7) <= reach && std::abs(y - 7) <= reach;
                EXPECT_EQ(std::isnan(data.OBR2[static_cast<std::size_t>(y * 15 + x)]), inWindow) << x << ", " << y;
            }
    }
}

TEST(Filters, ButtonFiltersIntoObr2AndSelectsTheFilteredView)
{
    CoreData data;
    data.NX = 4;
    data.NY = 3;
    data.OBR1 = testutil::generatedRaster(4, 3, 9);
    data.POCETLM = 2;
    FrameFields fields;
    fields.filtrRadio.select(4);
    Button3Click(data, fields);
    EXPECT_EQ(data.OBR2, data.OBR1) << "median 7 on a raster smaller than its window copies every cell";
    EXPECT_EQ(fields.showRadio.index, 1);
    EXPECT_EQ(data.POCETLM, 2);

    data.OBR2 = {7.0f};
    // With no kernel selected the handler still brings the filtered raster to 4 x 3 = 12 cells:
    // the old 7 stays in front and the added cells are zero.
    fields.filtrRadio.select(-1);
    Button3Click(data, fields);
    EXPECT_EQ(data.OBR2, (Raster{7.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
