// A synthetic but plausible forest: tree tops with a minimum spacing, heights
// of about 8 to 35 m, crown radius growing with height, rounded crowns with
// some noise, and gaps down to the ground. Deterministic from its seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data.h"

namespace forest::sample {

struct ForestOptions {
    std::int32_t nx = 400;
    std::int32_t ny = 400;
    double pixelSize = 0.4;           // metres
    double cornerEasting = 755910.811;
    double cornerNorthing = 5489798.082;
    std::uint32_t seed = 1;
    double coverage = 0.75;           // share of the plot the crowns try to fill
    // A later date of the same forest (the same seed): every tree `growth`
    // metres higher (its crown as wide as that height makes it), a share of
    // the trees cut (with their second leaders), and `ingrowth` young trees of
    // 8 to 11 m in the gaps, their tops beyond every crown of the first date. With
    // all three at 0 the forest is the first date's, cell for cell.
    double growth = 0.0;
    double cutShare = 0.0;
    std::int32_t ingrowth = 0;
};

struct TrueTree {
    std::int32_t column = 0;
    std::int32_t row = 0;
    double easting = 0.0;    // map coordinates of the cell centre of the top
    double northing = 0.0;
    float height = 0.0f;     // metres
    float crownRadius = 0.0f;
};

struct SampleForest {
    ForestOptions options;
    Raster heights;               // nx * ny canopy heights, row-major
    std::vector<TrueTree> trees;  // highest first
    // Of a later date: the first date's trees cut (as they stood then) and
    // the young trees added, highest first.
    std::vector<TrueTree> cut, added;
};

SampleForest generateForest(const ForestOptions& options);

// Writes <base>.bin (the raster), <base>.hdr (an ENVI-style header text) and
// <base>_trees.txt (TAB-separated: map x, map y, height, img x, img y; the
// user's decimal separator; CR LF); of a later date also <base>_cut.txt and
// <base>_added.txt in the same form.
void writeForest(const SampleForest& forest, const std::string& base);

}  // namespace forest::sample
