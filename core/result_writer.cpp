#include "core/result_writer.h"

#include <string>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/message_text.h"
#include "core/messages.h"
#include "core/textio.h"

namespace forest {

namespace {

// The projection of the map info, as well-known text.
constexpr const char* COORDINATE_SYSTEM_LINE =
    "coordinate system string = {PROJCS[\"UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",15.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]}";

void writeDataFile(AtomicFile& file, const std::vector<std::int16_t>& labels)
{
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
        file.write(bytes);
    }
    file.finish();
}

// A field text for the map info: a number with the user's separator or a
// point, given back with a point.
std::string mapInfoNumber(const std::string& text, const std::string& what)
{
    const char separator = decimalSeparator();
    if (!parseDecimal(text, separator) && !parseDecimal(text, '.')) {
        throw Failure(format(translate("forest", "the %1 %2 is not a number; the header's map info needs one (with '%3' "
                                                 "or '.')"),
                             {what, quoteForMessage(text), std::string(1, separator)}));
    }
    std::string number(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!number.empty() && blank(number.back())) number.pop_back();
    std::size_t first = 0;
    while (first < number.size() && blank(number[first])) ++first;
    number.erase(0, first);
    for (char& c : number)
        if (c == separator) c = '.';
    return number;
}

}  // namespace

std::string resultHeaderText(std::int32_t nx, std::int32_t ny, const ResultHeaderTexts& texts)
{
    const std::string easting = mapInfoNumber(texts.ltxEdit, translate("forest", "easting"));
    const std::string northing = mapInfoNumber(texts.ltyEdit, translate("forest", "northing"));
    const std::string pixelSize = mapInfoNumber(texts.psEdit, translate("forest", "pixel size"));
    const std::string lines[] = {
        "ENVI description = { " + texts.description + " }",
        "samples = " + std::to_string(nx),
        "lines   = " + std::to_string(ny),
        "bands   = 1",
        "file type = ENVI Standard",
        "data type = 2",
        "interleave = bsq",
        "byte order = 0",
        "map info = {UTM, 1.000, 1.000, " + easting + ", " + northing + ", " + pixelSize + ", " + pixelSize +
            ", 33, North, WGS-84, units=Meters}",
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
        throw Failure::inFile(baseName + ".dat",
                              format(translate("forest", "no result of %1 x %2 to save (the labels hold %3 values); run the "
                                                         "delineation on the loaded raster first"),
                                     {std::to_string(nx), std::to_string(ny), std::to_string(labels.size())}));

    const std::string headerPath = baseName + ".hdr";
    std::string headerText;
    try {
        headerText = resultHeaderText(nx, ny, texts);
    } catch (const Failure& failure) {
        throw Failure::inFile(headerPath, failure.what());
    }

    AtomicFile data(baseName + ".dat");
    writeDataFile(data, labels);
    AtomicFile header(headerPath);
    header.write(headerText);
    header.finish();
    // A header never describes a data file it was not written with: the older
    // header goes first, the new one follows its data. A run killed between
    // leaves a data file without a header, which no reader takes for a pair.
    header.withdrawOlder();
    data.commit();
    header.commit();
}

std::string resultBaseName(const std::string& chosen)
{
    constexpr std::size_t SUFFIX = 4;  // ".dat", ".hdr"
    const std::size_t slash = chosen.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (chosen.size() <= nameStart + SUFFIX) return chosen;  // ".dat" alone is a name, not a suffix
    std::string suffix = chosen.substr(chosen.size() - SUFFIX);
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return suffix == ".dat" || suffix == ".hdr" ? chosen.substr(0, chosen.size() - SUFFIX) : chosen;
}

std::vector<std::string> resultFiles(const std::string& baseName)
{
    return {baseName + ".dat", baseName + ".hdr"};
}

}  // namespace forest
