// Watershed flooding from the tree tops, and the crown display of its labels.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/data.h"
#include "core/picture.h"
#include "core/types.h"

namespace forest::crownflood {

// Label of the crown grown from the top at list index I.
constexpr std::int32_t FIRST_LABEL = 66;

// Called now and then during a long flooding with the fraction of the raster
// expanded so far (an estimate: pixels that are never reached are not counted).
using FloodProgress = std::function<void(double)>;

// Floods the filtered raster `heights` (nx * ny cells, row-major) downhill from
// the tops `tops[0..count-1]` and returns the label raster (0: no crown, the top
// at index I: I + 66).
//
// The expansion order is that of a work list in which the point expanded next is
// the highest one (by its height H), among equal heights the one inserted last,
// and the tops, entered first, keep their list order among themselves; the head
// of the list is top 0. A neighbour N of the expanded pixel P (tested right, down,
// left, up) is taken when it has no label yet, heights[P] + malo > heights[N]
// (sum in single, strict) and heights[N] > limit (strict).
//
// Preconditions, each failing with a Failure and nothing computed:
//   - heights holds nx * ny cells and count is 0 to MAXIMA_CAPACITY;
//   - every top lies inside the raster;
//   - the FLTH of tops 1..count-1 are numbers, not increasing (the order the
//     maxima reader leaves), so that the work list starts ordered.
// A height that is not a number reaching a take test fails the flooding.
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
