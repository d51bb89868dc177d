// Watershed flooding from the tree tops.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/data.h"
#include "core/types.h"

namespace forest {

// Called now and then during a long flooding with the fraction of the raster
// expanded so far (an estimate: pixels that are never reached are not counted).
using FloodProgress = std::function<void(double)>;

// Floods the filtered raster `heights` (nx * ny cells, row-major) downhill from
// the tops and returns the label raster (0: no crown, the top at index I:
// I + firstLabel).
//
// The expansion order is that of a work list in which the point expanded next is
// the highest one (by its height H), among equal heights the one inserted last,
// and the tops, entered first, keep their list order among themselves; the head
// of the list is top 0. A neighbour N of the expanded pixel P (tested right, down,
// left, up) is taken when it has no label yet, heights[P] + malo > heights[N]
// (sum in single, strict) and heights[N] > limit (strict).
//
// Preconditions, each failing with a Failure and nothing computed:
//   - heights holds nx * ny cells, firstLabel is at least 1 and the labels fit
//     in 32 bits;
//   - every top lies inside the raster;
//   - the FLTH of tops 1..count-1 are numbers, not increasing (the order the
//     maxima reader leaves), so that the work list starts ordered;
//   - the raster with a frame of one cell, rounded up to whole tiles of 4 x 4,
//     has fewer than 2^32 cells (the flooding's own copy: 4 bytes a cell).
// A height that is not a number reaching a take test fails the flooding.
std::vector<std::int32_t> floodFromTops(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                        std::span<const TMAXIMUM> tops, float limit, float malo,
                                        std::int32_t firstLabel, const FloodProgress& progress = {});

// The same flooding with the labels in 16 bits (the label raster of crownflood);
// fails as well when the labels from firstLabel do not fit in 16 bits.
std::vector<std::int16_t> floodFromTops16(const Raster& heights, std::int32_t nx, std::int32_t ny,
                                          std::span<const TMAXIMUM> tops, float limit, float malo,
                                          std::int32_t firstLabel, const FloodProgress& progress = {});

}  // namespace forest
