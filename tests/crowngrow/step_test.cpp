// The growth step: candidate order and window, the stopping conditions with
// their exact precision, the finishing colour and the full crown.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/growth.h"
#include "reference/crowngrow_literal.h"

namespace forest::crowngrow {
namespace {

// Drives crown growth one step at a time on flat rasters and compares what comes out with
// hand-made or reference values. OneCrown plants a single crown, collects the calls of the paint
// callback and exposes the step and the crown's state. Planting already paints once, so the
// finishing colour is the second entry in the list. The stopping rule is also tested alone,
// through stopsGrowth, with values on both sides of its limits.
struct Painted {
    std::int32_t pixels;
    std::uint8_t R, G, B;
};

struct OneCrown {
    std::int32_t NX, NY;
    // Must stay declared before run: members are initialised in declaration order, and run is
    // given the pointer to this vector's data.
    std::vector<float> OBR2;
    std::vector<Painted> paints;
    RegionGrowing run;
    RegionGrowing::Paint paint;

    OneCrown(std::int32_t nx, std::int32_t ny, float height, TIMBOD seed, const GrowthParameters& p)
        : NX(nx), NY(ny), OBR2(static_cast<std::size_t>(nx * ny), height), run(nx, ny, OBR2.data(), p)
    {
        // The callback captures this, so a OneCrown that is copied or moved would go on painting
        // into the old object.
        paint = [this](const TKORUNA& k, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
            paints.push_back({k.POCETPLOCHA, r, g, b});
        };
        TMAXIMUM top;
        top.X = seed.X;
        top.Y = seed.Y;
        run.plant(&top, 1, paint);
    }
    bool step() { return run.KROKRUSTU(0, paint); }
    const TKORUNA& crown() const { return run.VSECHNYSTROMY()[0]; }
};

TEST(GrowthStep, FreshCrossOffersEightCandidatesInGatheringOrder)
{
    // The cross has arms (6, 5), (4, 5), (5, 6) and (5, 4). The first three candidates touch (6,
    // 5) and the next three (4, 5). (6, 6) also touches (5, 6) but is listed once, so the last two
    // arms add one candidate each.
    const std::vector<TIMBOD> expected = {{6, 6}, {6, 4}, {7, 5}, {4, 6}, {4, 4}, {3, 5}, {5, 7}, {5, 3}};
    OneCrown fast(11, 11, 10.0f, {5, 5}, GrowthParameters{});
    EXPECT_EQ(fast.run.SEZNAMSOUSEDU(0), expected);

    reference::grow::Run plain;
    plain.NX = 11;
    plain.NY = 11;
    plain.OBR2.assign(121, 10.0f);
    plain.plant({{5, 5}});
    EXPECT_EQ(plain.SEZNAMSOUSEDU(plain.VSECHNYSTROMY[0]), expected);
}

TEST(GrowthStep, NeverRowOrColumnZeroButTheLastRowAndColumn)
{
    OneCrown nearOrigin(9, 9, 10.0f, {2, 2}, GrowthParameters{});
    for (const TIMBOD& c : nearOrigin.run.SEZNAMSOUSEDU(0)) {
        EXPECT_GT(c.X, 0);
        EXPECT_GT(c.Y, 0);
    }
    EXPECT_EQ(nearOrigin.run.SEZNAMSOUSEDU(0).size(), 6u);  // (0, 2) and (2, 0) are left out

    // The arms end at 7, so the outermost candidates lie at 8, the last index of a side of 9.
    OneCrown nearEnd(9, 9, 10.0f, {6, 6}, GrowthParameters{});
    const std::vector<TIMBOD> c = nearEnd.run.SEZNAMSOUSEDU(0);
    EXPECT_NE(std::find(c.begin(), c.end(), TIMBOD{8, 6}), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), TIMBOD{6, 8}), c.end());
}

struct StopCase {
    const char* what;
    float energy;
    float change;
    float seedHeight;
    bool stops;
};

class StoppingConditions : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppingConditions, LimitInDoubleAndQuotientInSingle)
{
    const StopCase& c = GetParam();
    EXPECT_EQ(stopsGrowth(c.energy, c.change, c.seedHeight, GrowthParameters{}), c.stops) << c.what;
}

// With a seed of 20 m the energy limit is 22 x 20 = 440, and equality does not stop. 15 / 100 in
// single precision is about 0.150000006, above the double 0.15, so that case stops, while 14.99 /
// 100 stays below.
INSTANTIATE_TEST_SUITE_P(
    Defaults, StoppingConditions,
    ::testing::Values(StopCase{"energy exactly at 22 x 20", 440.0f, 0.0f, 20.0f, false},
                      StopCase{"just above the limit", std::nextafter(440.0f, 1e9f), 0.0f, 20.0f, true},
                      StopCase{"quotient: the single nearest 0.15", 100.0f, 15.0f, 20.0f, true},
                      StopCase{"quotient just below 0.15", 100.0f, 14.99f, 20.0f, false},
                      StopCase{"a decrease never stops", 100.0f, -50.0f, 20.0f, false},
                      StopCase{"zero energy skips the quotient", 0.0f, 5.0f, 20.0f, false},
                      StopCase{"negative energy skips the quotient", -4.0f, 5.0f, 20.0f, false}));

TEST(GrowthStep, AnEnergyExactlyAtTheLimitIsAccepted)
{
    GrowthParameters p;
    // Both limits are set high, so the first step passes and shows the energy it reaches.
    p.UCOJEMOC = 99.0;
    p.UMAXZMENA = 2.0;
    OneCrown probe(15, 15, 16.0f, {7, 7}, p);
    ASSERT_TRUE(probe.step());
    const float energy = probe.crown().ENERGIE;

    // The coefficient only sets the limit here: no edge is below 4 m and no
    // pixel is foreign. 16 is a power of two, so energy / 16 x 16 is exact.
    p.UCOJEMOC = static_cast<double>(energy) / 16.0;
    OneCrown atLimit(15, 15, 16.0f, {7, 7}, p);
    EXPECT_TRUE(atLimit.step());
    EXPECT_EQ(atLimit.crown().ENERGIE, energy);

    // The next double below the exact coefficient puts the limit just under the energy: the same
    // step is refused and the crown keeps the five pixels of its cross.
    p.UCOJEMOC = std::nextafter(static_cast<double>(energy) / 16.0, 0.0);
    OneCrown aboveLimit(15, 15, 16.0f, {7, 7}, p);
    EXPECT_FALSE(aboveLimit.step());
    EXPECT_EQ(aboveLimit.crown().POCETPLOCHA, 5);
}

TEST(GrowthStep, CrownBelowTheMinimumHeightFinishesAtOnceWithGreenZero)
{
    OneCrown low(11, 11, 2.0f, {5, 5}, GrowthParameters{});
    ASSERT_EQ(low.paints.size(), 1u);  // the green cross
    EXPECT_EQ(low.paints[0].G, 200);
    EXPECT_FALSE(low.step());
    EXPECT_EQ(low.crown().POCETPLOCHA, 5);
    ASSERT_EQ(low.paints.size(), 2u);
    EXPECT_EQ(low.paints[1].pixels, 5);
    EXPECT_EQ(low.paints[1].R, colourByte(2.0f));  // lowest edge 2 m
    EXPECT_EQ(low.paints[1].G, 0);                  // no step accepted: no change of energy
    EXPECT_EQ(low.paints[1].B, 0);                  // no eccentricity
    for (std::int32_t m : low.run.OBSAZENO()) EXPECT_TRUE(m == 0 || m == 667);
}

TEST(GrowthStep, AcceptedPixelIsMarkedAndTheCrownKeepsItsMeasures)
{
    GrowthParameters p;
    p.UMAXZMENA = 2.0;
    OneCrown one(15, 15, 16.0f, {7, 7}, p);
    const float before = one.crown().ENERGIE;
    ASSERT_TRUE(one.step());
    const TKORUNA& k = one.crown();
    ASSERT_EQ(k.POCETPLOCHA, 6);
    // PLOCHA[5] is the sixth pixel, the first one after the cross of five.
    EXPECT_EQ(one.run.OBSAZENO()[static_cast<std::size_t>(k.PLOCHA[5].Y * 15 + k.PLOCHA[5].X)], 667);
    EXPECT_EQ(k.ZMENAENERGIE, k.ENERGIE - before);
    // Multiplied in single precision from left to right, because the comparison is exact.
    EXPECT_EQ(k.VELIKOSTPLOCHY, 6.0f * 0.4f * 0.4f);
    EXPECT_EQ(k.POCETVOLNYCHHRAN, static_cast<std::int32_t>(k.VYSKYNAHRANE.size()));
}

TEST(GrowthStep, AFullCrownOf667PixelsFinishes)
{
    // Only the pressure weighs, and nobody presses: the energy stays 0.
    GrowthParameters p;
    p.CDELKA = p.CKULAT = p.CEXCEN = p.CVYSKA = 0.0;
    OneCrown big(60, 60, 30.0f, {30, 30}, p);
    std::int32_t steps = 0;
    while (big.step()) ++steps;
    // An energy of 0 stays under the limit and skips the quotient, so the pixel count is what ends
    // the crown, after 662 accepted steps.
    EXPECT_EQ(steps, 667 - 5);
    EXPECT_EQ(big.crown().POCETPLOCHA, 667);
    EXPECT_EQ(big.paints.back().pixels, 667);
    std::int32_t marked = 0;
    for (std::int32_t m : big.run.OBSAZENO()) marked += m == 667 ? 1 : 0;
    EXPECT_EQ(marked, 667);
}

}  // namespace
}  // namespace forest::crowngrow
