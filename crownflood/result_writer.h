// The ENVI result pair written by both delineation programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace forest {

struct ResultHeaderTexts {
    std::string description;  // "watershed segmentace" or "srg segmentace"
    std::string psEdit;       // pixel size text, copied byte for byte
    std::string ltxEdit;      // easting text
    std::string ltyEdit;      // northing text
};

// Writes baseName + ".dat" (nx * ny 16-bit signed labels, little-endian,
// row-major) and baseName + ".hdr" (eleven CR LF lines).
void UKLADANIVYSLEDKU(const std::string& baseName, const std::vector<std::int16_t>& labels, std::int32_t nx,
                      std::int32_t ny, const ResultHeaderTexts& texts);

}  // namespace forest
