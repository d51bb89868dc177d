// crownflood's flooding: the shared flooding of core/ with its 16-bit labels
// (the top at list index I gets I + 66), and the crown display of the labels.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flooding.h"
#include "core/picture.h"

namespace forest::crownflood {

// Label of the crown grown from the top at list index I.
constexpr std::int32_t FIRST_LABEL = 66;

// The flooding of core/flooding.h from tops[0..count-1] with labels from 66,
// stored in 16 bits as SEGMPOLE holds them. Fails as that flooding does, and
// when count is not 0 to MAXIMA_CAPACITY.
std::vector<std::int16_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        const TMAXIMUM* tops, std::int32_t count, float limit, float malo,
                                        const FloodProgress& progress = {});

// The colour of a label: black for 0, else green at 30000 + 20 * (L mod 1000),
// with red as well when L mod 3 = 1 and blue as well when L mod 3 = 2.
Rgb16 labelColour(std::int16_t label);

// Paints labels (nx * ny) into the picture's area 0..nx-1 x 0..ny-1, first
// enlarging the picture to at least nx x ny (new area black); a larger picture
// keeps its content outside that area.
void paintLabels(const std::vector<std::int16_t>& labels, std::int32_t nx, std::int32_t ny, Picture& picture);

}  // namespace forest::crownflood
