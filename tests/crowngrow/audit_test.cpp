// The fast run against the plain loops on rasters made to trip the fast run's
// shortcuts: flat plateaus and terraces where many trials tie, crowns that are
// mirror images of each other, weights that are no binary fractions, heights
// near zero, huge, negative or below the smallest normal single, and crowded
// tops that press on and take over one another. Both runs must fail together
// or agree bit for bit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>

#include "core/failure.h"
#include "grow_cases.h"

namespace forest::crowngrow::testing {
namespace {

enum class Relief { Plateau, Terraces, Cones, Forest, Mirror, Noise, HighBumps, Stripes };

const char* reliefName(Relief r)
{
    switch (r) {
    case Relief::Plateau: return "plateau";
    case Relief::Terraces: return "terraces";
    case Relief::Cones: return "cones";
    case Relief::Forest: return "forest";
    case Relief::Mirror: return "mirror";
    case Relief::Noise: return "noise";
    case Relief::HighBumps: return "high bumps";
    case Relief::Stripes: return "stripes";
    }
    return "?";
}

// A weight of the window's range: zero, a binary fraction, a decimal, or any double.
double weight(std::mt19937& rng, double maximum)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    switch (rng() % 5) {
    case 0: return 0.0;
    case 1: return std::round(unit(rng) * maximum * 2.0) / 2.0;
    case 2: return std::round(unit(rng) * maximum * 10.0) / 10.0;
    case 3: return std::round(unit(rng) * maximum * 100.0) / 100.0;
    default: return unit(rng) * maximum;
    }
}

struct AuditCase {
    GrowCase grow;
    std::string label;
};

AuditCase makeAuditCase(std::uint32_t seed, bool crowdedAllowed)
{
    std::mt19937 rng(seed * 2654435761u + 17u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    AuditCase a;
    GrowCase& c = a.grow;
    const Relief relief = static_cast<Relief>(rng() % 8);
    c.NX = 9 + static_cast<std::int32_t>(rng() % 16);
    c.NY = 9 + static_cast<std::int32_t>(rng() % 16);
    c.OBR2.assign(static_cast<std::size_t>(c.NX) * static_cast<std::size_t>(c.NY), 0.0f);
    const auto at = [&](std::int32_t x, std::int32_t y) -> float& {
        return c.OBR2[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.NX) + static_cast<std::size_t>(x)];
    };

    std::vector<TIMBOD> tops;
    const auto randomTop = [&]() {
        return TIMBOD{2 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.NX - 4)),
                      2 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.NY - 4))};
    };
    // Now and then a crowded stand: a larger raster with many tops.
    const bool crowded = rng() % 5 == 0 && crowdedAllowed;
    if (crowded) {
        c.NX += 8;
        c.NY += 8;
        c.OBR2.assign(static_cast<std::size_t>(c.NX) * static_cast<std::size_t>(c.NY), 0.0f);
    }
    const int topCount = crowded ? 10 + static_cast<int>(rng() % 16) : 1 + static_cast<int>(rng() % 7);
    for (int t = 0; t < topCount; ++t) tops.push_back(randomTop());
    const std::size_t cells = c.OBR2.size();

    switch (relief) {
    case Relief::Plateau: {
        const float h = (rng() % 2) ? 10.0f : 7.3f;
        for (float& v : c.OBR2) v = h;
        break;
    }
    case Relief::Terraces:
        for (std::int32_t y = 0; y < c.NY; ++y)
            for (std::int32_t x = 0; x < c.NX; ++x) at(x, y) = 4.0f + 0.5f * static_cast<float>((x / 3 + y / 4) % 5);
        break;
    case Relief::Cones:
    case Relief::Mirror:
        for (const TIMBOD& t : tops) {
            const float h = 8.0f + std::floor(12.0f * unit(rng));
            for (std::int32_t y = 0; y < c.NY; ++y)
                for (std::int32_t x = 0; x < c.NX; ++x) {
                    const float d = static_cast<float>(std::abs(x - t.X) + std::abs(y - t.Y));
                    at(x, y) = std::max(at(x, y), h - 0.75f * d);
                }
        }
        if (relief == Relief::Mirror) {
            // Mirror the raster and the tops left to right.
            for (std::int32_t y = 0; y < c.NY; ++y)
                for (std::int32_t x = 0; x < c.NX / 2; ++x) at(c.NX - 1 - x, y) = at(x, y);
            std::vector<TIMBOD> mirrored;
            for (const TIMBOD& t : tops) {
                if (t.X >= c.NX / 2) continue;
                mirrored.push_back(t);
                mirrored.push_back({c.NX - 1 - t.X, t.Y});
            }
            if (mirrored.empty()) mirrored.push_back({c.NX / 2, c.NY / 2});
            tops = mirrored;
        }
        break;
    case Relief::Forest: {
        const GrowCase forest = makeForest(seed, c.NX, c.NY, 2 + static_cast<int>(rng() % 5), static_cast<int>(rng() % 5));
        c.OBR2 = forest.OBR2;
        tops.clear();
        for (const TMAXIMUM& m : forest.seeds) tops.push_back({m.X, m.Y});
        break;
    }
    case Relief::Noise:
        for (float& v : c.OBR2) v = 3.0f + 15.0f * unit(rng);
        break;
    case Relief::HighBumps: {
        // Trials whose energies differ in their last bits: the edge heights
        // are large and nearly equal, so their single sums round differently.
        const float base = std::pow(10.0f, 5.0f + 2.0f * unit(rng));
        for (float& v : c.OBR2) v = base * (1.0f + 1.0e-6f * std::floor(8.0f * unit(rng)));
        break;
    }
    case Relief::Stripes: {
        // Rows of opposite sign: edge heights of both signs whose sum cancels.
        const float base = std::pow(10.0f, 3.0f + 4.0f * unit(rng));
        for (std::int32_t y = 0; y < c.NY; ++y)
            for (std::int32_t x = 0; x < c.NX; ++x)
                at(x, y) = (y % 2 ? -base : base) * (1.0f + 1.0e-5f * unit(rng));
        for (TIMBOD& t : tops)
            if (t.Y % 2) t.Y += t.Y < c.NY - 3 ? 1 : -1;
        break;
    }
    }

    // Crowded tops: a neighbour at city-block distance 2 or 3, or the same pixel.
    if (rng() % 3 == 0 && !tops.empty()) {
        const TIMBOD t = tops[rng() % tops.size()];
        const int pick = static_cast<int>(rng() % 3);
        TIMBOD extra = pick == 0 ? t : (pick == 1 ? TIMBOD{t.X + 2, t.Y} : TIMBOD{t.X + 1, t.Y + 2});
        if (extra.X <= c.NX - 3 && extra.Y <= c.NY - 3) tops.push_back(extra);
    }

    // The scale of the heights.
    std::string scaleName = "metres";
    const bool high = relief == Relief::HighBumps || relief == Relief::Stripes;
    const int scale = high ? 7 : static_cast<int>(rng() % 8);
    float factor = 1.0f;
    float shift = 0.0f;
    switch (scale) {
    case 0: factor = 1.0e-30f; scaleName = "1e-30"; break;
    case 1: factor = 1.0e-41f; scaleName = "subnormal"; break;
    case 2: factor = 1.0e25f; scaleName = "1e25"; break;
    case 3: factor = 3.0e29f; scaleName = "3e29"; break;
    case 4: shift = -12.0f; scaleName = "shifted below zero"; break;
    case 5: factor = 0.1f; scaleName = "tenths"; break;
    default: break;
    }
    for (float& v : c.OBR2) v = v * factor + shift;

    // Parameters in the window's ranges, near the defaults (jittered to values
    // that are no binary fractions) or anywhere; on scaled heights the shape
    // weights often vanish so that the heights still decide.
    GrowthParameters& p = c.parameters;
    std::uniform_real_distribution<double> jitter(0.6, 1.6);
    const bool nearDefaults = rng() % 3 != 0;
    const auto pick = [&](double byDefault, double maximum) {
        if (nearDefaults) {
            const int kind = static_cast<int>(rng() % 4);
            if (kind == 0) return byDefault;
            const double v = std::min(maximum, byDefault * jitter(rng));
            return kind == 1 ? std::round(v * 10.0) / 10.0 : (kind == 2 ? std::round(v * 100.0) / 100.0 : v);
        }
        return weight(rng, maximum);
    };
    p.UCOJEMOC = pick(22.0, 99.0);
    p.UMAXZMENA = nearDefaults ? std::min(2.0, pick(0.15, 2.0) * (1.0 + static_cast<double>(rng() % 8))) : weight(rng, 2.0);
    p.UMINHEIGHT = pick(4.0, 99.0);
    p.CVYSKA = pick(5.5, 33.0);
    p.CDELKA = pick(3.0, 11.0);
    p.CKULAT = pick(4.0, 11.0);
    p.CEXCEN = pick(1.0, 11.0);
    p.COKOLI = (rng() % 5 == 0) ? 0.01 : pick(1.0, 11.0);
    p.UTLAK1 = pick(1.0, 11.0);
    p.UTLAK2 = pick(3.0, 11.0);
    p.UTLAK3 = pick(9.0, 11.0);
    if (high) {
        p.UMINHEIGHT = 0.0;
        if (rng() % 2) p.UMAXZMENA = 2.0;
    }
    p.PIXELSIZE = 0.4f;
    if (rng() % 3 == 0) p.PIXELSIZE = static_cast<float>(std::max(0.1, std::round(weight(rng, 30.0) * 10.0) / 10.0));
    if (scale == 4) p.UMINHEIGHT = (rng() % 2) ? 0.0 : -0.0;
    if (scale <= 3 || scale == 5) {
        p.UMINHEIGHT = (rng() % 2) ? 0.0 : p.UMINHEIGHT * static_cast<double>(factor) * 0.5;
        if (rng() % 2 && scale != 5) p.CDELKA = p.CKULAT = p.CEXCEN = 0.0;
        if (rng() % 2 && scale != 5) p.COKOLI = (scale >= 2) ? p.COKOLI * static_cast<double>(factor) : 0.0;
    }
    // Now and then a height that is not a number, infinite, or whose edges
    // overflow: where a crown meets it both runs fail, elsewhere neither.
    std::string flawName;
    if (rng() % 6 == 0) {
        const float flaws[4] = {std::nanf(""), std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f};
        const int which = static_cast<int>(rng() % 4);
        const char* names[4] = {", NaN cells", ", infinite cells", ", 3e38 cells", ", -3e38 cells"};
        flawName = names[which];
        const int flawCount = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flawCount; ++f) {
            const std::size_t cell = rng() % cells;
            c.OBR2[cell] = flaws[which];
            if (which >= 2 && cell + 1 < cells) c.OBR2[cell + 1] = flaws[which];
        }
        // Keep the tops themselves finite.
        for (const TIMBOD& t : tops)
            if (!std::isfinite(at(t.X, t.Y)) || std::fabs(at(t.X, t.Y)) > 1.0e38f) at(t.X, t.Y) = 10.0f;
    }

    for (const TIMBOD& t : tops) {
        TMAXIMUM m;
        m.X = t.X;
        m.Y = t.Y;
        m.FLTH = at(t.X, t.Y);
        c.seeds.push_back(m);
    }
    if (!c.seeds.empty()) QUICKMAXSORT(c.seeds.data(), 0, static_cast<int>(c.seeds.size()) - 1);

    std::ostringstream s;
    s << "case " << seed << ": " << (crowded ? "crowded " : "") << reliefName(relief) << flawName << ", " << scaleName << ", " << c.NX << " x " << c.NY << ", "
      << c.seeds.size() << " tops; UCOJEMOC " << p.UCOJEMOC << " UMAXZMENA " << p.UMAXZMENA << " UMINHEIGHT "
      << p.UMINHEIGHT << " CVYSKA " << p.CVYSKA << " CDELKA " << p.CDELKA << " CKULAT " << p.CKULAT << " CEXCEN "
      << p.CEXCEN << " COKOLI " << p.COKOLI << " UTLAK " << p.UTLAK1 << "/" << p.UTLAK2 << "/" << p.UTLAK3
      << " PIXELSIZE " << p.PIXELSIZE;
    a.label = s.str();
    return a;
}

// Both runs fail, or both finish with the same crowns, occupancy, finishing
// order and paints.
void expectSameOutcome(const GrowCase& c)
{
    reference::grow::Run plain = literalRun(c);
    bool plainFailed = false;
    try {
        plain.plant(seedPoints(c));
        plain.grow();
    } catch (const Failure&) {
        plainFailed = true;
    }
    FastResult fast;
    bool fastFailed = false;
    try {
        fast = runFast(c);
    } catch (const Failure&) {
        fastFailed = true;
    }
    ASSERT_EQ(fastFailed, plainFailed);
    if (std::getenv("GROW_SWEEP_VERBOSE")) {
        std::size_t grown = 0;
        for (const auto& k : plain.VSECHNYSTROMY) grown += static_cast<std::size_t>(k.POCETPLOCHA);
        std::printf("  %s, %zu crown pixels\n", plainFailed ? "both failed" : "both finished", grown);
    }
    if (plainFailed) return;

    ASSERT_EQ(fast.OBSAZENO, plain.OBSAZENO);
    ASSERT_EQ(fast.HOTOVESTROMY,
              std::vector<std::int32_t>(plain.HOTOVESTROMY.begin(), plain.HOTOVESTROMY.begin() + plain.POCETHOTOVYCHSTROMU));
    ASSERT_EQ(fast.crowns.size(), plain.VSECHNYSTROMY.size());
    for (std::size_t k = 0; k < fast.crowns.size(); ++k) {
        SCOPED_TRACE("crown " + std::to_string(k));
        const TKORUNA& f = fast.crowns[k];
        const reference::grow::Crown& q = plain.VSECHNYSTROMY[k];
        ASSERT_EQ(f.POCETPLOCHA, q.POCETPLOCHA);
        for (std::int32_t i = 0; i < f.POCETPLOCHA; ++i)
            ASSERT_EQ(f.PLOCHA[static_cast<std::size_t>(i)], q.PLOCHA[static_cast<std::size_t>(i)]) << "pixel " << i;
        ASSERT_EQ(f.POCETVOLNYCHHRAN, q.POCETVOLNYCHHRAN);
        for (std::int32_t i = 0; i < f.POCETVOLNYCHHRAN; ++i)
            ASSERT_EQ(bits(f.VYSKYNAHRANE[static_cast<std::size_t>(i)]), bits(q.VYSKYNAHRANE[static_cast<std::size_t>(i)]));
        EXPECT_EQ(bits(f.ENERGIE), bits(q.ENERGIE));
        EXPECT_EQ(bits(f.ZMENAENERGIE), bits(q.ZMENAENERGIE));
        EXPECT_EQ(bits(f.TLAKOKOLI), bits(q.TLAKOKOLI));
        EXPECT_EQ(bits(f.VELIKOSTPLOCHY), bits(q.VELIKOSTPLOCHY));
        EXPECT_EQ(bits(f.EXCENTRICITA), bits(q.EXCENTRICITA));
        EXPECT_EQ(bits(f.PRVYSKANAHRANE), bits(q.PRVYSKANAHRANE));
        EXPECT_EQ(bits(f.MINVYSKANAHRANE), bits(q.MINVYSKANAHRANE));
        EXPECT_EQ(bits(f.PRUMERNAVYSKA), bits(q.PRUMERNAVYSKA));
        EXPECT_EQ(bits(f.MINIMALNIVYSKA), bits(q.MINIMALNIVYSKA));
    }
    ASSERT_EQ(fast.paints.size(), plain.paints.size());
    for (std::size_t i = 0; i < fast.paints.size(); ++i) {
        const auto& q = plain.paints[i];
        EXPECT_EQ(fast.paints[i], (Painted{q.crown, q.pixels, q.R, q.G, q.B})) << "paint " << i;
    }
}

void expectSameOutcomes(const std::vector<std::uint32_t>& cases, bool crowdedAllowed)
{
    for (std::uint32_t s : cases) {
        const AuditCase a = makeAuditCase(s, crowdedAllowed);
        SCOPED_TRACE(a.label);
        const auto started = std::chrono::steady_clock::now();
        expectSameOutcome(a.grow);
        if (std::getenv("GROW_SWEEP_VERBOSE"))
            std::printf("%s: %.2f s\n", a.label.c_str(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// GROW_SWEEP_CASES (with GROW_SWEEP_FIRST) runs a longer sweep instead, with
// crowded stands among the cases; GROW_SWEEP_VERBOSE prints each case with its
// outcome and time.
TEST(FastAgainstPlainAdversarial, TiesScalesAndFlaws)
{
    std::vector<std::uint32_t> cases;
    const char* count = std::getenv("GROW_SWEEP_CASES");
    const char* first = std::getenv("GROW_SWEEP_FIRST");
    const std::uint32_t from = first ? static_cast<std::uint32_t>(std::atoi(first)) : 0;
    const std::uint32_t n = count ? static_cast<std::uint32_t>(std::atoi(count)) : 30;
    for (std::uint32_t s = from; s < from + n; ++s) cases.push_back(s);
    expectSameOutcomes(cases, count != nullptr);
}

// Crowded stands of 10 to 25 tops that press on and take over one another;
// a few quick ones of the sweep.
TEST(FastAgainstPlainAdversarial, CrowdedStands)
{
    expectSameOutcomes({3, 20, 39, 56, 60, 65, 79, 82}, true);
}

}  // namespace
}  // namespace forest::crowngrow::testing

namespace forest::crowngrow::testing {
namespace {

// A seed height over the area of its cross that overflows single precision
// fails the selection of the next crown, in both runs; nothing else overflows
// here (a cross of 2e37 m on flat ground, and a zero coefficient that stops the
// crown at its first step).
TEST(FastAgainstPlainAdversarial, PriorityThatOverflowsFailsBoth)
{
    GrowCase c;
    c.NX = 12;
    c.NY = 12;
    c.OBR2.assign(144, 0.0f);
    for (const TIMBOD p : {TIMBOD{5, 6}, TIMBOD{6, 6}, TIMBOD{4, 6}, TIMBOD{5, 7}, TIMBOD{5, 5}})
        c.OBR2[static_cast<std::size_t>(p.Y * c.NX + p.X)] = 2.0e37f;
    c.parameters.PIXELSIZE = 0.1f;  // 2e37 / 0.05 is beyond the largest single
    c.parameters.UCOJEMOC = 0.0;
    TMAXIMUM top;
    top.X = 5;
    top.Y = 6;
    top.FLTH = 2.0e37f;
    c.seeds.push_back(top);
    expectSameOutcome(c);
    EXPECT_THROW(runFast(c), Failure);
}

}  // namespace
}  // namespace forest::crowngrow::testing
