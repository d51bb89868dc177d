// A tile core's crown layer and the sort of its heights, against the plain
// versions under tests/reference, bit for bit on generated cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crownmap/inventory/height_sort.h"
#include "crownmap/pipeline/tile.h"
#include "reference/crown_layer.h"

namespace forest::crownmap {
namespace {

// Checks two routines of the inventory, sortHeights and coreLayer, by giving generated input to
// each and to a plain counterpart and comparing the results. heightOf supplies the values for both
// tests, and layerInput builds the window, tops and labels for the second. Floats are compared
// here as memory because == would take -0.0 for 0.0 and a NaN for unequal to itself. Empty vectors
// skip memcmp, since their data pointer may be null. Generators are seeded per case, and the
// expected result is computed in the same run, so no stored values are needed.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Heights of a kind the sort may meet: crown heights, heights on a coarse
// step (many equal), both zeros, NaN, infinities, subnormals, all signs.
enum class Kind { crown, stepped, zeros, bothZeros, withNaN, extremes, allEqual };

// Draws one height of the given kind, advancing the caller's generator by a number of draws that
// depends on the kind and on the values drawn.
float heightOf(Kind kind, std::mt19937& random)
{
    std::uniform_real_distribution<float> crown(2.0f, 38.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    switch (kind) {
    case Kind::crown: return crown(random);
    // Ten possible values from -1.0 to 1.25, so larger inputs are full of equal heights on both
    // sides of zero.
    case Kind::stepped: return static_cast<float>(pick(random)) * 0.25f - 1.0f;
    case Kind::zeros: return pick(random) < 3 ? -0.0f : crown(random) - 20.0f;
    // The second pick is a fresh draw: about 20 % are -0.0, 32 % (0.4 of the remaining 0.8) are
    // 0.0 and 48 % lie between -18 and 18.
    case Kind::bothZeros: return pick(random) < 2 ? -0.0f : pick(random) < 4 ? 0.0f : crown(random) - 20.0f;
    case Kind::withNaN: return pick(random) == 0 ? std::numeric_limits<float>::quiet_NaN() : crown(random);
    case Kind::extremes: {
        // Must hold exactly ten values, as pick indexes it with 0 to 9.
        const float values[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                                std::numeric_limits<float>::min(), 1.0f, -1.0f, 0.0f};
        // Half the draws come from the table. The others are crown heights scaled by a power of
        // two from -100 to 80 in steps of 20, which spreads the exponents widely yet stays finite
        // and above the subnormals.
        return pick(random) < 5 ? values[pick(random)] : std::ldexp(crown(random), pick(random) * 20 - 100);
    }
    case Kind::allEqual: return 17.25f;
    }
    return 0.0f;
}

TEST(HeightSort, GivesTheBytesOfStdSort)
{
    const Kind kinds[] = {Kind::crown, Kind::stepped, Kind::zeros, Kind::bothZeros, Kind::withNaN, Kind::extremes, Kind::allEqual};
    // Empty and single inputs, then sizes on either side of 16, 32 and 256, where a sort may
    // change its method or a count its width.
    const std::size_t sizes[] = {0, 1, 2, 16, 17, 31, 32, 33, 100, 255, 256, 257, 1000, 4099};
    std::vector<std::uint32_t> scratch;  // reused, as the tile reuses it
    for (const Kind kind : kinds) {
        for (const std::size_t size : sizes) {
            for (std::uint32_t seed = 0; seed < 4; ++seed) {
                SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", " + std::to_string(size) + " values, seed " +
                             std::to_string(seed));
                // All sizes are below 7919, so no two pairs of seed and size share a generator
                // state: size 100 gives 100 for seed 0 and 8019 for seed 1.
                std::mt19937 random(seed * 7919u + static_cast<std::uint32_t>(size));
                std::vector<float> values(size);
                for (float& v : values) v = heightOf(kind, random);
                // Copied before sorting, since sortHeights works in place.
                std::vector<float> expected = values;
                std::sort(expected.begin(), expected.end());
                // The scratch still holds what the previous call left, after 4099 values even for
                // the empty input of the next kind, so the result must not depend on its old
                // content or size.
                sortHeights(values, scratch);
                EXPECT_TRUE(sameBytes(values, expected));
            }
        }
    }
}

// The core's x1 and y1 are exclusive: a window of one cell has the core 0, 0, 1, 1.
struct LayerCase {
    std::int32_t width, height;        // of the window
    std::int32_t x0, y0, x1, y1;       // the core, in the window
    std::int32_t tops;
    Kind heights;
};

// A window of crowns round random tops (each cell the nearest top's, some
// none or below zero), patches of no-data, and some tops outside the area.
struct LayerInput {
    HeightWindow window;
    // Tops in window coordinates. The label of a cell is the index here plus one, and inArea runs
    // parallel to this list.
    std::vector<Candidate> kept;
    Rect core;
    std::vector<std::int32_t> labels;
    std::vector<std::uint8_t> inArea;
};

LayerInput layerInput(const LayerCase& c, std::uint32_t seed)
{
    std::mt19937 random(seed);
    LayerInput in;
    // The window starts at (100, 40) and not at the origin, so code that mixes up raster and
    // window coordinates gives a different layer. The core is in raster coordinates like the
    // window's rectangle, the tops are not.
    in.window.rect = Rect{100, 40, 100 + c.width, 40 + c.height};
    in.core = Rect{100 + c.x0, 40 + c.y0, 100 + c.x1, 40 + c.y1};
    std::uniform_int_distribution<std::int32_t> column(0, c.width - 1), row(0, c.height - 1), percent(0, 99);
    for (std::int32_t i = 0; i < c.tops; ++i) {
        in.kept.push_back(Candidate{column(random), row(random), 20.0f, heightOf(c.heights, random)});
        in.inArea.push_back(percent(random) < 85 ? 1 : 0);
    }
    const std::size_t cells = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    in.window.heights.resize(cells);
    in.window.valid.resize(cells);
    in.labels.resize(cells);
    // At least 1, so that a narrow window still has a hole of one cell. A width of 60 gives 10
    // and, as the comparison is strict, a square of 19 by 19 cells, clipped at the window's edges.
    const std::int32_t holeX = column(random), holeY = row(random), holeR = std::max(1, c.width / 6);
    for (std::int32_t y = 0; y < c.height; ++y) {
        for (std::int32_t x = 0; x < c.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + static_cast<std::size_t>(x);
            std::int32_t nearest = 0, best = std::numeric_limits<std::int32_t>::max();
            for (std::int32_t i = 0; i < c.tops; ++i) {
                const Candidate& t = in.kept[static_cast<std::size_t>(i)];
                const std::int32_t d = (t.x - x) * (t.x - x) + (t.y - y) * (t.y - y);
                // Strictly nearer, so of two tops at equal distance the first keeps the cell.
                // Without tops the label stays 0.
                if (d < best) best = d, nearest = i + 1;
            }
            const std::int32_t draw = percent(random);
            // Of 100 draws 8 give no crown, 2 give -1 and 90 the nearest top. Labels are set
            // without regard to validity, so a crown may include cells without data.
            in.labels[at] = draw < 8 ? 0 : draw < 10 ? -1 : nearest;
            const bool hole = std::abs(x - holeX) < holeR && std::abs(y - holeY) < holeR;
            in.window.valid[at] = hole || percent(random) < 3 ? 0 : 1;
            in.window.heights[at] = in.window.valid[at] ? heightOf(c.heights, random) : 0.0f;
        }
    }
    return in;
}

TEST(CoreLayer, GivesThePlainLayerBitForBit)
{
    // Besides ordinary windows these hold a single cell, one column, one row, a core that fills
    // its window and a window without any top.
    const LayerCase cases[] = {
        {1, 1, 0, 0, 1, 1, 1, Kind::crown},         {1, 40, 0, 3, 1, 37, 3, Kind::crown},
        {40, 1, 2, 0, 39, 1, 3, Kind::stepped},     {7, 5, 1, 1, 6, 4, 2, Kind::bothZeros},
        {60, 45, 8, 6, 52, 40, 12, Kind::crown},    {60, 45, 0, 0, 60, 45, 40, Kind::stepped},
        {90, 70, 10, 10, 80, 60, 6, Kind::zeros},   {90, 70, 10, 10, 80, 60, 9, Kind::bothZeros},
        {120, 100, 20, 20, 100, 80, 25, Kind::crown}, {50, 50, 5, 5, 45, 45, 0, Kind::crown},
    };
    for (const LayerCase& c : cases) {
        for (std::uint32_t seed = 0; seed < 6; ++seed) {
            SCOPED_TRACE("window " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.tops) +
                         " tops, seed " + std::to_string(seed));
            const LayerInput in = layerInput(c, seed);
            const CrownLayer expected = reference::coreLayerPlainly(in.window, in.kept, in.core, in.labels, in.inArea);
            const CrownLayer got = coreLayer(in.window, in.kept, in.core, in.labels, in.inArea);
            EXPECT_EQ(got.labels, expected.labels);
            // Fatal, because memcmp below reads as many parts from both vectors as the first one
            // holds.
            ASSERT_EQ(got.parts.size(), expected.parts.size());
            EXPECT_TRUE(got.parts.empty() ||
                        std::memcmp(got.parts.data(), expected.parts.data(), got.parts.size() * sizeof(CrownPart)) == 0);
            EXPECT_TRUE(sameBytes(got.heights, expected.heights));
        }
    }
}

}  // namespace
}  // namespace forest::crownmap
