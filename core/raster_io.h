// Height raster files: headerless little-endian 32-bit floats, row-major.
#pragma once

#include <cstdint>
#include <string>

#include "core/data.h"

namespace forest {

// Reads the first nx * ny cells. Throws Failure when the file cannot be opened
// or holds fewer cells (the message names the file, the cells found and needed).
Raster readRasterFile(const std::string& path, std::int32_t nx, std::int32_t ny);

// Writes a raster in the same format (tests, the sample generator).
void writeRasterFile(const std::string& path, const Raster& raster);

}  // namespace forest
