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

// The eleven lines of the header, each ended by CR LF. The three field texts
// are copied byte for byte, unchecked.
std::string resultHeaderText(std::int32_t nx, std::int32_t ny, const ResultHeaderTexts& texts);

// Writes baseName + ".dat" (nx * ny 16-bit signed labels, little-endian,
// row-major, nothing else) and then baseName + ".hdr"; both extensions are
// always appended and existing files are replaced. Fails with a Failure, and
// writes nothing, when labels does not hold nx * ny values; fails when a file
// cannot be created or written (a failed data file leaves no header).
void UKLADANIVYSLEDKU(const std::string& baseName, const std::vector<std::int16_t>& labels, std::int32_t nx,
                      std::int32_t ny, const ResultHeaderTexts& texts);

}  // namespace forest
