#include "core/result_writer.h"

#include <fstream>
#include <string>

#include "core/failure.h"

namespace forest {

namespace {

// The projection of the map info, as well-known text.
constexpr const char* COORDINATE_SYSTEM_LINE =
    "coordinate system string = {PROJCS[\"UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",15.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]}";

void writeDataFile(const std::string& path, const std::vector<std::int16_t>& labels)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure::inFile(path, "cannot create the file");
    // Little-endian 16-bit values, written in blocks.
    constexpr std::size_t BLOCK = 1 << 16;
    std::string bytes;
    bytes.reserve(2 * BLOCK);
    for (std::size_t start = 0; start < labels.size(); start += BLOCK) {
        const std::size_t end = labels.size() - start < BLOCK ? labels.size() : start + BLOCK;
        bytes.clear();
        for (std::size_t i = start; i < end; ++i) {
            const auto v = static_cast<std::uint16_t>(labels[i]);
            bytes.push_back(static_cast<char>(v & 0xFF));
            bytes.push_back(static_cast<char>(v >> 8));
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw Failure::inFile(path, "cannot write the file");
    }
    out.close();
    if (!out) throw Failure::inFile(path, "cannot write the file");
}

}  // namespace

std::string resultHeaderText(std::int32_t nx, std::int32_t ny, const ResultHeaderTexts& texts)
{
    const std::string lines[] = {
        "ENVI description = { " + texts.description + " }",
        "samples = " + std::to_string(nx),
        "lines   = " + std::to_string(ny),
        "bands   = 1",
        "file type = ENVI Standard",
        "data type = 2",
        "interleave = bsq",
        "byte order = 0",
        "map info = {UTM, 1.000, 1.000, " + texts.ltxEdit + ", " + texts.ltyEdit + ", " + texts.psEdit + ", " +
            texts.psEdit + ", 33, North, WGS-84, units=Meters}",
        COORDINATE_SYSTEM_LINE,
        "band names = {" + texts.description + "}",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

void UKLADANIVYSLEDKU(const std::string& baseName, const std::vector<std::int16_t>& labels, std::int32_t nx,
                      std::int32_t ny, const ResultHeaderTexts& texts)
{
    const std::size_t cells = nx < 0 || ny < 0 ? 0 : static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (nx < 0 || ny < 0 || labels.size() != cells)
        throw Failure::inFile(baseName + ".dat", "no result of " + std::to_string(nx) + " x " + std::to_string(ny) +
                                                     " to save (the labels hold " + std::to_string(labels.size()) +
                                                     " values); run the delineation on the loaded raster first");

    writeDataFile(baseName + ".dat", labels);

    const std::string headerPath = baseName + ".hdr";
    std::ofstream header(headerPath, std::ios::binary | std::ios::trunc);
    if (!header) throw Failure::inFile(headerPath, "cannot create the file");
    const std::string text = resultHeaderText(nx, ny, texts);
    header.write(text.data(), static_cast<std::streamsize>(text.size()));
    header.close();
    if (!header) throw Failure::inFile(headerPath, "cannot write the file");
}

}  // namespace forest
