// Local maxima of the filtered raster: the candidate tree tops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/types.h"

namespace forest {

struct MaximaScan {
    std::vector<TIMBOD> cells;  // column order, rows ascending within a column
    bool overCapacity = false;  // more than `capacity` cells qualified; cells is then incomplete
};

// Every cell of columns 2..nx-3 and rows 2..ny-3 of `filtered` (nx * ny cells,
// row-major) that is not lower than `limit` and strictly higher than its eight
// neighbours. The scan stops as soon as more than `capacity` cells qualify.
// Fails when a value that is not a number takes part in a comparison.
MaximaScan scanLocalMaxima(const float* filtered, std::int32_t nx, std::int32_t ny, float limit,
                           std::size_t capacity = std::numeric_limits<std::size_t>::max());

// The same test for one cell (its 3 x 3 block must lie inside the raster).
bool isLocalMaximum(const float* filtered, std::int32_t nx, std::int32_t x, std::int32_t y, float limit);

}  // namespace forest
