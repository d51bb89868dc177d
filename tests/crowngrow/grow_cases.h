// Generated forests for the comparison of the fast run with the plain one, and
// the two runs side by side.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/filters.h"
#include "frame/maxima.h"
#include "core/growth.h"
#include "reference/crowngrow_literal.h"

namespace forest::crowngrow::testing {

struct GrowCase {
    std::string label;
    std::int32_t NX = 0;
    std::int32_t NY = 0;
    std::vector<float> OBR2;
    std::vector<TMAXIMUM> seeds;
    GrowthParameters parameters;
};

// Rounded crowns of random heights and radii over low ground, filtered with the
// kernel; seeds at the local maxima above 5 m in list order, plus seeds whose
// crosses overlap and seeds on the last allowed row and column.
inline GrowCase makeForest(std::uint32_t seed, std::int32_t nx, std::int32_t ny, int trees, int kernel)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Raster source(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (float& v : source) v = 1.5f * unit(rng);
    const auto plantTree = [&](float cx, float cy, float height, float radius) {
        for (std::int32_t y = 0; y < ny; ++y) {
            for (std::int32_t x = 0; x < nx; ++x) {
                const float d = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy) / radius;
                if (d >= 1.0f) continue;
                float& v = source[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
                v = std::max(v, height * (1.0f - 0.7f * d * d) + 0.6f * unit(rng));
            }
        }
    };
    for (int t = 0; t < trees; ++t)
        plantTree(2.0f + unit(rng) * static_cast<float>(nx - 4), 2.0f + unit(rng) * static_cast<float>(ny - 4),
                  6.0f + 18.0f * unit(rng), 2.0f + 4.0f * unit(rng));
    // A tree in the south-east corner, so that crowns reach the last row and column.
    plantTree(static_cast<float>(nx - 2), static_cast<float>(ny - 2), 15.0f, 5.0f);

    GrowCase c;
    c.NX = nx;
    c.NY = ny;
    c.OBR2 = filterRaster(source, nx, ny, kernel);
    const auto at = [&](std::int32_t x, std::int32_t y) {
        return c.OBR2[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
    };
    const auto top = [&](std::int32_t x, std::int32_t y) {
        TMAXIMUM m;
        m.X = x;
        m.Y = y;
        m.FLTH = at(x, y);
        return m;
    };
    for (std::int32_t y = 2; y <= ny - 3; ++y) {
        for (std::int32_t x = 2; x <= nx - 3; ++x) {
            bool highest = at(x, y) >= 5.0f;
            for (int dy = -1; dy <= 1 && highest; ++dy)
                for (int dx = -1; dx <= 1 && highest; ++dx)
                    if ((dx != 0 || dy != 0) && !(at(x, y) > at(x + dx, y + dy))) highest = false;
            if (highest) c.seeds.push_back(top(x, y));
        }
    }
    if (!c.seeds.empty()) {
        const TMAXIMUM first = c.seeds.front();
        // Crosses that overlap: a neighbour at city-block distance 2, and one on the same pixel.
        if (first.X + 2 <= nx - 3) c.seeds.push_back(top(first.X + 2, first.Y));
        if (seed % 3 == 0) c.seeds.push_back(top(first.X, first.Y));
    }
    c.seeds.push_back(top(nx - 3, ny - 3));
    c.seeds.push_back(top(nx - 3, ny / 2));
    QUICKMAXSORT(c.seeds.data(), 0, static_cast<int>(c.seeds.size()) - 1);
    return c;
}

// The parameter sets of the comparison: the defaults, no neighbourhood weight
// (crowns may take over pixels of others), weights that are no binary
// fractions, plain shape weights, and a huge overlap penalty.
inline std::vector<std::pair<std::string, GrowthParameters>> parameterSets()
{
    std::vector<std::pair<std::string, GrowthParameters>> sets;
    sets.push_back({"defaults", GrowthParameters{}});
    GrowthParameters free;
    free.COKOLI = 0.0;
    free.UMAXZMENA = 2.0;
    free.UMINHEIGHT = 2.0;
    sets.push_back({"COKOLI 0", free});
    GrowthParameters decimal;
    decimal.UTLAK1 = 0.3;
    decimal.UTLAK2 = 1.7;
    decimal.UTLAK3 = 4.1;
    decimal.UCOJEMOC = 15.3;
    decimal.CVYSKA = 2.2;
    decimal.UMINHEIGHT = 3.3;
    decimal.COKOLI = 0.7;
    decimal.PIXELSIZE = 0.3f;
    sets.push_back({"decimal weights", decimal});
    GrowthParameters shape;
    shape.CVYSKA = 0.0;
    shape.CEXCEN = 0.0;
    shape.UMAXZMENA = 0.5;
    shape.UCOJEMOC = 30.0;
    shape.PIXELSIZE = 1.0f;
    sets.push_back({"shape only", shape});
    GrowthParameters overlap;
    overlap.UCOJEMOC = 99.0;
    overlap.COKOLI = 0.0;
    overlap.UMAXZMENA = 2.0;
    overlap.UMINHEIGHT = 1.0;
    overlap.CDELKA = 1.0;
    sets.push_back({"overlap penalty", overlap});
    GrowthParameters round;
    round.UMAXZMENA = 0.05;
    round.CKULAT = 11.0;
    round.UTLAK1 = 2.5;
    round.UTLAK3 = 10.5;
    sets.push_back({"tight increase", round});
    return sets;
}

struct Painted {
    std::int32_t crown;
    std::int32_t pixels;
    std::uint8_t R, G, B;
    bool operator==(const Painted&) const = default;
};

struct FastResult {
    std::vector<std::int32_t> OBSAZENO;
    std::vector<TKORUNA> crowns;
    std::vector<std::int32_t> HOTOVESTROMY;
    std::vector<Painted> paints;
};

inline FastResult runFast(const GrowCase& c)
{
    FastResult r;
    RegionGrowing run(c.NX, c.NY, c.OBR2.data(), c.parameters);
    const RegionGrowing::Paint paint = [&](const TKORUNA& k, std::uint8_t R, std::uint8_t G, std::uint8_t B) {
        r.paints.push_back({k.ID - 1, k.POCETPLOCHA, R, G, B});
    };
    run.plant(c.seeds.data(), static_cast<std::int32_t>(c.seeds.size()), paint);
    run.grow(paint, {});
    GrowthResult result = run.takeResult();
    r.OBSAZENO = std::move(result.OBSAZENO);
    r.crowns = std::move(result.VSECHNYSTROMY);
    r.HOTOVESTROMY = std::move(result.HOTOVESTROMY);
    return r;
}

inline reference::grow::Parameters literalParameters(const GrowthParameters& p)
{
    reference::grow::Parameters q;
    q.PIXELSIZE = p.PIXELSIZE;
    q.UCOJEMOC = p.UCOJEMOC;
    q.UMAXZMENA = p.UMAXZMENA;
    q.UMINHEIGHT = p.UMINHEIGHT;
    q.CVYSKA = p.CVYSKA;
    q.CDELKA = p.CDELKA;
    q.CKULAT = p.CKULAT;
    q.CEXCEN = p.CEXCEN;
    q.COKOLI = p.COKOLI;
    q.UTLAK1 = p.UTLAK1;
    q.UTLAK2 = p.UTLAK2;
    q.UTLAK3 = p.UTLAK3;
    return q;
}

inline reference::grow::Run literalRun(const GrowCase& c)
{
    reference::grow::Run run;
    run.NX = c.NX;
    run.NY = c.NY;
    run.OBR2 = c.OBR2;
    run.P = literalParameters(c.parameters);
    return run;
}

inline std::vector<TIMBOD> seedPoints(const GrowCase& c)
{
    std::vector<TIMBOD> points;
    for (const TMAXIMUM& m : c.seeds) points.push_back({m.X, m.Y});
    return points;
}

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace forest::crowngrow::testing
