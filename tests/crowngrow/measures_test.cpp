// The crown measures and the neighbourhood pressure on tiny literal crowns.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/failure.h"
#include "core/crown.h"

namespace forest::crowngrow {
namespace {

// Builds tiny rasters and crowns by hand and compares the crown measures with values worked out in
// the tests, mostly as exact floats. A plot owns the heights and occupancy marks and lends them
// out as a grid; the measure functions read that grid and write edges, heights and pressure into
// the crown, from which the energy is then summed. Edges have to be determined before the height
// measures, and both before the energy, since each step reads what the former left in the crown.
struct Plot {
    std::int32_t NX, NY;
    std::vector<float> OBR2;
    std::vector<std::int32_t> OBSAZENO;
    // The grid borrows the vectors' storage, so the plot must outlive it and neither vector may be
    // resized meanwhile. Marks set later show through a grid taken earlier.
    GrowthGrid grid() const { return {NX, NY, OBR2.data(), OBSAZENO.data()}; }
    std::int32_t& mark(std::int32_t x, std::int32_t y) { return OBSAZENO[static_cast<std::size_t>(y * NX + x)]; }
};

Plot flat(std::int32_t nx, std::int32_t ny, float h)
{
    return {nx, ny, std::vector<float>(static_cast<std::size_t>(nx * ny), h),
            std::vector<std::int32_t>(static_cast<std::size_t>(nx * ny), 0)};
}

// The seed is read before the list is moved away, so the list must not be empty and its first
// pixel is the seed. Heights and edges are left for the test to fill.
TKORUNA crownOf(std::int32_t id, std::vector<TIMBOD> pixels)
{
    TKORUNA k;
    k.ID = id;
    k.SEED = pixels.front();
    k.PLOCHA = std::move(pixels);
    k.POCETPLOCHA = static_cast<std::int32_t>(k.PLOCHA.size());
    return k;
}

// Centre first, then the four arms. Five pixels have 20 sides, and the four contacts with the
// centre hide 8 of them, which leaves 12 free edges.
TKORUNA crossAt(std::int32_t x, std::int32_t y)
{
    return crownOf(1, {{x, y}, {x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}});
}

TEST(CrownMeasures, FreshCrossHasTwelveEdgesNoEccentricityAndFivePixelsOfArea)
{
    const Plot plot = flat(9, 9, 12.0f);
    TKORUNA k = crossAt(4, 4);
    URCENIVOLNYCHHRAN(k, plot.grid());
    EXPECT_EQ(k.POCETVOLNYCHHRAN, 12);
    EXPECT_EQ(VYPOCETEXCENTRICITY(k), 0.0f);
    const float area = VYPOCETPLOCHY(k, 0.4f);
    EXPECT_EQ(area, 5.0f * 0.4f * 0.4f);
    EXPECT_NEAR(area, 0.8f, 1e-6f);
    EXPECT_EQ(VYPOCETPLOCHY(TKORUNA{}, 0.4f), 0.0f);
}

TEST(CrownMeasures, EccentricityIsTheSumOfOffsetsNotDividedBySize)
{
    // Offsets count from the first pixel: 0 + 1 + 2 = 3.
    EXPECT_EQ(VYPOCETEXCENTRICITY(crownOf(1, {{3, 3}, {4, 3}, {5, 3}})), 3.0f);
    // Offsets of opposite sign cancel within an axis; the axes add.
    EXPECT_EQ(VYPOCETEXCENTRICITY(crownOf(1, {{3, 3}, {4, 3}, {2, 3}, {3, 5}})), 2.0f);
    // Offsets of -1 on each axis still give +2, so the sign of a sum is dropped.
    EXPECT_EQ(VYPOCETEXCENTRICITY(crownOf(1, {{3, 3}, {2, 3}, {3, 2}})), 2.0f);
}

TEST(CrownMeasures, EdgesInPixelOrderEastWestSouthNorthWithTheirMeanHeights)
{
    Plot plot = flat(5, 5, 0.0f);
    // With the cell index as height, each mean tells which two cells it came from. All marks stay
    // 0, so the side between cells 12 and 13 can be recognised as inner only from the crown's own
    // pixel list.
    for (std::size_t i = 0; i < plot.OBR2.size(); ++i) plot.OBR2[i] = static_cast<float>(i);  // cell index
    TKORUNA k = crownOf(1, {{2, 2}, {3, 2}});  // cells 12 and 13
    URCENIVOLNYCHHRAN(k, plot.grid());
    // Pixel 12: west 11, south 17, north 7; pixel 13: east 14, south 18, north 8.
    const std::vector<float> expected = {(12 + 11) / 2.0f, (12 + 17) / 2.0f, (12 + 7) / 2.0f,
                                         (13 + 14) / 2.0f, (13 + 18) / 2.0f, (13 + 8) / 2.0f};
    EXPECT_EQ(k.POCETVOLNYCHHRAN, 6);
    EXPECT_EQ(k.VYSKYNAHRANE, expected);
}

TEST(CrownMeasures, AnEdgeLeavingTheRasterTakesThePixelsOwnHeight)
{
    Plot plot = flat(4, 4, 5.0f);
    // East and south leave the raster and take 9 itself; west and north give (9 + 5) / 2 = 7.
    plot.OBR2[15] = 9.0f;  // the south-east corner
    TKORUNA k = crownOf(1, {{3, 3}});
    URCENIVOLNYCHHRAN(k, plot.grid());
    ASSERT_EQ(k.POCETVOLNYCHHRAN, 4);
    EXPECT_EQ(k.VYSKYNAHRANE, (std::vector<float>{9.0f, 7.0f, 9.0f, 7.0f}));  // east, west, south, north
}

TEST(CrownMeasures, HeightsAreRunningMeansAndMinimaStartingAt9999)
{
    TKORUNA k = crownOf(1, {{1, 1}, {2, 1}, {3, 1}});
    k.VYSKY = {12.0f, 10000.0f, 3.0f};
    k.VYSKYNAHRANE = {10000.0f, 12000.0f};
    // Set by hand because no edge search runs here; it has to match the two edge heights above.
    k.POCETVOLNYCHHRAN = 2;
    VYPOCETVYSEK(k);
    EXPECT_EQ(k.PRUMERNAVYSKA, (12.0f + 10000.0f + 3.0f) / 3.0f);
    EXPECT_EQ(k.MINIMALNIVYSKA, 3.0f);
    EXPECT_EQ(k.PRVYSKANAHRANE, 11000.0f);
    EXPECT_EQ(k.MINVYSKANAHRANE, 9999.0f);  // no edge is lower than the start

    // A NaN compares as neither lower nor higher, so a running minimum alone would pass over it;
    // the call has to throw instead.
    k.VYSKY[1] = std::nanf("");
    EXPECT_THROW(VYPOCETVYSEK(k), Failure);
}

TEST(CrownEnergy, TermsInOrderAndThePenaltyOnlyBelowTheMinimumHeight)
{
    const GrowthParameters p;  // defaults
    // 12 edges, area 0.8, no eccentricity, mean edge 10, no pressure.
    const float area = 5.0f * 0.4f * 0.4f;
    // The terms are 36 for the edges, 48 / 0.8 = 60 for the shape and 55 for the height, about 151
    // together. Each sum goes back to float, because one sum in double could differ in the last
    // bit.
    float expected = 0.0f;
    expected = static_cast<float>(static_cast<double>(expected) + 12.0 * 3.0);
    expected = static_cast<float>(static_cast<double>(expected) + 12.0 * 4.0 / static_cast<double>(area));
    expected = static_cast<float>(static_cast<double>(expected) + 10.0 * 5.5);
    EXPECT_EQ(crownEnergy(12, area, 0.0f, 10.0f, 4.0f, 0.0f, p), expected);
    // The largest float under 4: a height of exactly 4 pays nothing, while the next one down pays
    // the full 666 * 22 = 14652.
    const float below = std::nextafter(4.0f, 0.0f);
    EXPECT_EQ(crownEnergy(12, area, 0.0f, 10.0f, below, 0.0f, p),
              static_cast<float>(static_cast<double>(expected) + 666.0 * 22.0));
    // Every term is rounded to single before the next one is added.
    const auto plus = [](float e, double term) { return static_cast<float>(static_cast<double>(e) + term); };
    float stepwise = plus(plus(plus(plus(plus(0.0f, 12.0 * 3.0), 12.0 * 4.0 / static_cast<double>(area)), 2.0 * 1.0),
                               10.0 * 5.5),
                          3.0 * 1.0);
    EXPECT_EQ(crownEnergy(12, area, 2.0f, 10.0f, 4.0f, 3.0f, p), stepwise);
    // The shape term divides by the area, so a zero area must fail rather than yield an infinite
    // energy.
    EXPECT_THROW(crownEnergy(12, 0.0f, 0.0f, 10.0f, 5.0f, 0.0f, p), Failure);
}

TEST(CrownEnergy, ChangeIsAgainstThePreviousEnergySoASecondEvaluationGivesZero)
{
    const Plot plot = flat(9, 9, 12.0f);
    const GrowthParameters p;
    TKORUNA k = crossAt(4, 4);
    k.VELIKOSTPLOCHY = VYPOCETPLOCHY(k, p.PIXELSIZE);
    URCENIVOLNYCHHRAN(k, plot.grid());
    k.VYSKY = std::vector<float>(5, 12.0f);
    VYPOCETVYSEK(k);
    // Stands for the energy of an earlier step. The first evaluation replaces it, so the second,
    // with unchanged measures, compares the energy with itself.
    k.ENERGIE = 100.0f;
    VYPOCETENERGIE(k, p);
    EXPECT_EQ(k.ZMENAENERGIE, k.ENERGIE - 100.0f);
    VYPOCETENERGIE(k, p);
    EXPECT_EQ(k.ZMENAENERGIE, 0.0f);
}

// The marks are written in list order after the crown's own, so an entry for cell (6, 6) replaces
// 667 there.
struct PressureCase {
    const char* what;
    std::vector<std::pair<TIMBOD, std::int32_t>> marks;  // cell and mark; the crown's own mark is 667
    float expected;
};

class Pressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(Pressure, NearestForeignPixelPerDirection)
{
    const PressureCase& c = GetParam();
    Plot plot = flat(13, 13, 10.0f);
    TKORUNA k = crownOf(1, {{6, 6}});
    plot.mark(6, 6) = 667;
    for (const auto& [cell, m] : c.marks) plot.mark(cell.X, cell.Y) = m;
    URCITLAKOKOLI(k, plot.grid(), GrowthParameters{});
    EXPECT_EQ(k.TLAKOKOLI, c.expected) << c.what;
}

// In each direction the nearest foreign mark adds 9 at distance 1, 3 at distance 2 and 1 at
// distance 3; at distance 4 it is out of reach. South at 1 with north at 2 gives 9 + 3 = 12. In
// the last case the crown's own cell is foreign, which adds 10648 to the 9 from the west.
INSTANTIATE_TEST_SUITE_P(
    Defaults, Pressure,
    ::testing::Values(PressureCase{"nobody near", {{{6, 10}, 700}, {{10, 6}, 700}}, 0.0f},
                      PressureCase{"foreign south at 1, north at 2", {{{6, 7}, 700}, {{6, 4}, 701}}, 12.0f},
                      PressureCase{"own pixel does not shield", {{{6, 7}, 667}, {{6, 8}, 700}}, 3.0f},
                      PressureCase{"free pixel does not shield", {{{6, 8}, 700}}, 3.0f},
                      PressureCase{"nearest counts once", {{{7, 6}, 700}, {{8, 6}, 700}, {{9, 6}, 700}}, 9.0f},
                      PressureCase{"distance 3 east and west", {{{9, 6}, 700}, {{3, 6}, 700}}, 2.0f},
                      PressureCase{"the pixel itself taken", {{{6, 6}, 700}, {{5, 6}, 700}}, 10648.0f + 9.0f}));

TEST(PressureWindow, PixelsInTheThreeOutermostRowsAndColumnsAddNothing)
{
    Plot plot = flat(13, 13, 10.0f);
    for (std::int32_t& m : plot.OBSAZENO) m = 700;  // everything foreign
    const GrowthGrid grid = plot.grid();
    // On 13 cells the pixels that count run from 3 to 9, so 2 and 10 are the first ones outside on
    // either side.
    for (const TIMBOD at : {TIMBOD{2, 6}, TIMBOD{10, 6}, TIMBOD{6, 2}, TIMBOD{6, 10}}) {
        TKORUNA k = crownOf(1, {at});
        URCITLAKOKOLI(k, grid, GrowthParameters{});
        EXPECT_EQ(k.TLAKOKOLI, 0.0f) << at.X << ", " << at.Y;
    }
    // The first pixel inside the window: its own foreign cell adds 10648 and four neighbours at
    // distance 1 add 4 * 9 = 36.
    TKORUNA inside = crownOf(1, {{3, 3}});
    URCITLAKOKOLI(inside, grid, GrowthParameters{});
    EXPECT_EQ(inside.TLAKOKOLI, 10648.0f + 36.0f);
}

TEST(CrownColour, LowEightBitsOfTheRoundedSine)
{
    // The byte is 200 times the sine, rounded and cut to eight bits, so negative values wrap: -182
    // becomes 256 - 182 = 74.
    EXPECT_EQ(colourByte(0.0f), 0);
    EXPECT_EQ(colourByte(static_cast<float>(M_PI / 2)), 200);
    EXPECT_EQ(colourByte(-0.005f), 255);  // 200 sin(-0.005) rounds to -1
    EXPECT_EQ(colourByte(2.0f), 182);
    EXPECT_EQ(colourByte(-2.0f), static_cast<std::uint8_t>(-182));
}

}  // namespace
}  // namespace forest::crowngrow
