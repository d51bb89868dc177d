// Grey display of a raster, stretched between the 5 % and 95 % levels of its
// value range.
#pragma once

#include <cstdint>

#include "core/data.h"
#include "core/picture.h"

namespace forest {

// Resizes the picture to nx x ny and draws the raster in grey. The raster must
// hold nx * ny cells; a cell that is not a number fails the display.
void drawGrey(const Raster& raster, std::int32_t nx, std::int32_t ny, Picture& picture);

}  // namespace forest
