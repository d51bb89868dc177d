// The fast run against the plain loops, bit for bit: occupancy raster,
// finishing order, every crown's pixels and measures, and every paint.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/failure.h"
#include "grow_cases.h"

namespace forest::crowngrow::testing {
namespace {

struct CompareCase {
    std::uint32_t seed;
    std::int32_t nx, ny;
    int trees;
    int kernel;
    int parameterSet;
};

std::vector<CompareCase> compareCases()
{
    std::vector<CompareCase> cases;
    const std::int32_t sizes[][2] = {{24, 20}, {40, 32}, {56, 48}, {33, 61}, {48, 48}, {20, 44}};
    std::uint32_t seed = 1;
    for (int set = 0; set < 6; ++set) {
        for (int kernel = 0; kernel < KERNEL_COUNT; ++kernel) {
            const auto& size = sizes[(set + kernel) % 6];
            cases.push_back({seed, size[0], size[1], 5 + static_cast<int>(seed % 9), kernel, set});
            ++seed;
        }
    }
    return cases;
}

std::string describe(const CompareCase& c)
{
    std::ostringstream s;
    s << "seed " << c.seed << ", " << c.nx << " x " << c.ny << ", kernel " << c.kernel << ", "
      << parameterSets()[static_cast<std::size_t>(c.parameterSet)].first;
    return s.str();
}

void expectSameRun(const GrowCase& c)
{
    reference::grow::Run plain = literalRun(c);
    plain.plant(seedPoints(c));
    plain.grow();
    const FastResult fast = runFast(c);

    ASSERT_EQ(fast.crowns.size(), plain.VSECHNYSTROMY.size());
    ASSERT_EQ(fast.OBSAZENO.size(), plain.OBSAZENO.size());
    for (std::size_t i = 0; i < fast.OBSAZENO.size(); ++i)
        ASSERT_EQ(fast.OBSAZENO[i], plain.OBSAZENO[i]) << "cell " << i % static_cast<std::size_t>(c.NX) << ", " << i / static_cast<std::size_t>(c.NX);
    ASSERT_EQ(fast.HOTOVESTROMY,
              std::vector<std::int32_t>(plain.HOTOVESTROMY.begin(), plain.HOTOVESTROMY.begin() + plain.POCETHOTOVYCHSTROMU));
    for (std::size_t k = 0; k < fast.crowns.size(); ++k) {
        SCOPED_TRACE("crown " + std::to_string(k));
        const TKORUNA& f = fast.crowns[k];
        const reference::grow::Crown& p = plain.VSECHNYSTROMY[k];
        ASSERT_EQ(f.POCETPLOCHA, p.POCETPLOCHA);
        for (std::int32_t i = 0; i < f.POCETPLOCHA; ++i) {
            ASSERT_EQ(f.PLOCHA[static_cast<std::size_t>(i)], p.PLOCHA[static_cast<std::size_t>(i)]) << "pixel " << i;
            ASSERT_EQ(bits(f.VYSKY[static_cast<std::size_t>(i)]), bits(p.VYSKY[static_cast<std::size_t>(i)]));
        }
        ASSERT_EQ(f.POCETVOLNYCHHRAN, p.POCETVOLNYCHHRAN);
        for (std::int32_t i = 0; i < f.POCETVOLNYCHHRAN; ++i)
            ASSERT_EQ(bits(f.VYSKYNAHRANE[static_cast<std::size_t>(i)]), bits(p.VYSKYNAHRANE[static_cast<std::size_t>(i)]))
                << "edge " << i;
        EXPECT_EQ(bits(f.ENERGIE), bits(p.ENERGIE));
        EXPECT_EQ(bits(f.ZMENAENERGIE), bits(p.ZMENAENERGIE));
        EXPECT_EQ(bits(f.TLAKOKOLI), bits(p.TLAKOKOLI));
        EXPECT_EQ(bits(f.VELIKOSTPLOCHY), bits(p.VELIKOSTPLOCHY));
        EXPECT_EQ(bits(f.EXCENTRICITA), bits(p.EXCENTRICITA));
        EXPECT_EQ(bits(f.PRVYSKANAHRANE), bits(p.PRVYSKANAHRANE));
        EXPECT_EQ(bits(f.MINVYSKANAHRANE), bits(p.MINVYSKANAHRANE));
        EXPECT_EQ(bits(f.PRUMERNAVYSKA), bits(p.PRUMERNAVYSKA));
        EXPECT_EQ(bits(f.MINIMALNIVYSKA), bits(p.MINIMALNIVYSKA));
    }
    ASSERT_EQ(fast.paints.size(), plain.paints.size());
    for (std::size_t i = 0; i < fast.paints.size(); ++i) {
        const auto& q = plain.paints[i];
        EXPECT_EQ(fast.paints[i], (Painted{q.crown, q.pixels, q.R, q.G, q.B})) << "paint " << i;
    }
}

class FastAgainstPlain : public ::testing::TestWithParam<CompareCase> {};

TEST_P(FastAgainstPlain, SameCrownsBitForBit)
{
    const CompareCase& cc = GetParam();
    GrowCase c = makeForest(cc.seed, cc.nx, cc.ny, cc.trees, cc.kernel);
    c.parameters = parameterSets()[static_cast<std::size_t>(cc.parameterSet)].second;
    SCOPED_TRACE(describe(cc));
    expectSameRun(c);
}

// Spikes on every n-th cell but on the crosses, so that the seed heights and
// the energy limits stay those of trees.
void spikesOffTheCrosses(GrowCase& c, std::size_t every, float height)
{
    std::vector<bool> nearSeed(c.OBR2.size(), false);
    for (const TMAXIMUM& m : c.seeds)
        for (int d = -1; d <= 1; ++d) {
            nearSeed[static_cast<std::size_t>(m.Y * c.NX + m.X + d)] = true;
            nearSeed[static_cast<std::size_t>((m.Y + d) * c.NX + m.X)] = true;
        }
    for (std::size_t i = 0; i < c.OBR2.size(); i += every)
        if (!nearSeed[i]) c.OBR2[i] = height;
}

// Heights so large that the energy estimates are not trusted: such steps sum
// every trial exactly, and still agree.
TEST(FastAgainstPlainExtremes, HugeHeightsNearTheCrowns)
{
    GrowCase c = makeForest(77, 36, 30, 8, 0);
    spikesOffTheCrosses(c, 37, 1.0e33f);
    expectSameRun(c);
}

TEST(FastAgainstPlainExtremes, EdgesThatOverflowFailBoth)
{
    GrowCase c = makeForest(78, 30, 30, 6, 0);
    ASSERT_FALSE(c.seeds.empty());
    const TMAXIMUM top = c.seeds.front();
    // Two neighbours whose mean height overflows, next to the first top's cross.
    const int away = top.Y + 3 < c.NY ? 1 : -1;
    c.OBR2[static_cast<std::size_t>((top.Y + 2 * away) * c.NX + top.X)] = 3.0e38f;
    c.OBR2[static_cast<std::size_t>((top.Y + 3 * away) * c.NX + top.X)] = 3.0e38f;
    reference::grow::Run plain = literalRun(c);
    EXPECT_THROW(
        {
            plain.plant(seedPoints(c));
            plain.grow();
        },
        Failure);
    EXPECT_THROW(runFast(c), Failure);
}

// Forests whose heights and settings meet the fast step's running edge sums
// and penalty counts at their limits: heights in whole half metres (ties of
// trial energies, edges exactly at the minimum height), a minimum height above
// the start of the running minimum (every trial pays the penalty), and edge
// heights so large that the kept double sums lose most of their digits.
struct Corner {
    const char* label;
    void (*change)(GrowCase&);
};

void halfMetres(GrowCase& c)
{
    for (float& v : c.OBR2) v = std::nearbyint(v * 2.0f) / 2.0f;
}

const Corner corners[] = {
    {"half metres, defaults", [](GrowCase& c) { halfMetres(c); }},
    {"half metres, minimum height 6, no pressure",
     [](GrowCase& c) {
         halfMetres(c);
         c.parameters.UMINHEIGHT = 6.0;
         c.parameters.COKOLI = 0.0;
         c.parameters.UMAXZMENA = 1.0;
     }},
    {"minimum height above 9999", [](GrowCase& c) { c.parameters.UMINHEIGHT = 1.0e5; }},
    {"huge edges with a tiny height weight",
     [](GrowCase& c) {
         // Weighed so little that crowns grow past them.
         spikesOffTheCrosses(c, 29, 1.0e24f);
         c.parameters.CVYSKA = 1.0e-22;
         c.parameters.UMAXZMENA = 1.0;
     }},
};

TEST(FastAgainstPlainCorners, SameCrownsBitForBit)
{
    for (const Corner& corner : corners) {
        for (std::uint32_t seed : {91u, 92u, 93u}) {
            GrowCase c = makeForest(seed, 40 + static_cast<std::int32_t>(seed % 3) * 8, 36, 9, 1);
            corner.change(c);
            SCOPED_TRACE(std::string(corner.label) + ", seed " + std::to_string(seed));
            expectSameRun(c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GeneratedForests, FastAgainstPlain, ::testing::ValuesIn(compareCases()));

}  // namespace
}  // namespace forest::crowngrow::testing
