// The ENVI result pair written by both delineation programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace forest {

struct ResultHeaderTexts {
    std::string description;  // "watershed segmentace" or "srg segmentace"
    std::string psEdit;       // pixel size text
    std::string ltxEdit;      // easting text
    std::string ltyEdit;      // northing text
};

// The eleven lines of the header, each ended by CR LF. The three field texts
// go into the comma-separated map info, so each must be a number: written
// with the user's decimal separator or with a point, blanks around it
// dropped; it is copied with a point as its separator (the digits unchanged),
// which is what GIS software reads. Any other text throws a Failure, since
// it would shift the fields of the map info.
std::string resultHeaderText(std::int32_t nx, std::int32_t ny, const ResultHeaderTexts& texts);

// Writes baseName + ".dat" (nx * ny 16-bit signed labels, little-endian,
// row-major, nothing else) and baseName + ".hdr"; both extensions are always
// appended. Both files are written whole to temporary files first and then
// replace the older pair: the older header is removed, the data file renamed
// into place, the header last (core/atomic_file.h). A failure while writing
// leaves the older pair as it was; a run killed at any moment leaves the older
// pair, the new pair, or a data file without a header, never a header beside
// data it does not describe. Fails with a Failure, and writes nothing, when labels
// does not hold nx * ny values or a field text is no number.
void UKLADANIVYSLEDKU(const std::string& baseName, const std::vector<std::int16_t>& labels, std::int32_t nx,
                      std::int32_t ny, const ResultHeaderTexts& texts);

// The base name of a pair from a name chosen in the save dialog: a chosen
// data or header file ("x.dat", "x.hdr", in any case) names the pair "x";
// any other name is the base name as it stands.
std::string resultBaseName(const std::string& chosen);
// The two files of the pair: base name + ".dat" and + ".hdr".
std::vector<std::string> resultFiles(const std::string& baseName);

}  // namespace forest
