/*
 * Checks the writing of a label raster as a pair of files: a text header and a .dat of 16-bit
 * labels. resultHeaderText is compared with literal text first, so the writer tests can use it as
 * the expected content of the .hdr. UKLADANIVYSLEDKU is then run in a temporary folder of each
 * test's own, with the bytes read back, and the failing calls must leave neither file. The last
 * two tests read a pair with GDAL's tools, where these are installed, and check how a chosen file
 * name becomes the base name.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/result_writer.h"
#include "test_support.h"

namespace forest {
namespace {

using testutil::readBytes;
using testutil::TempDir;

// The order is description, pixel size, then the two corner coordinates. The numbers are kept as
// text, so the header can repeat them digit for digit.
const ResultHeaderTexts DEFAULT_TEXTS{"watershed segmentace", "0.4", "755910.811", "5489798.082"};

const std::string COORDINATE_SYSTEM =
    R"(coordinate system string = {PROJCS["UTM_Zone_33N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],PARAMETER["Central_Meridian",15.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]]})";

TEST(ResultHeader, HasTheElevenLinesWithTheDefaultTexts)
{
    // Guards the expected text itself: a character lost from the long literal stops the test here,
    // before the header is compared.
    ASSERT_EQ(COORDINATE_SYSTEM.size(), 421u);
    EXPECT_EQ(resultHeaderText(400, 400, DEFAULT_TEXTS),
              "ENVI description = { watershed segmentace }\r\n"
              "samples = 400\r\n"
              "lines   = 400\r\n"
              "bands   = 1\r\n"
              "file type = ENVI Standard\r\n"
              "data type = 2\r\n"
              "interleave = bsq\r\n"
              "byte order = 0\r\n"
              "map info = {UTM, 1.000, 1.000, 755910.811, 5489798.082, 0.4, 0.4, 33, North, WGS-84, units=Meters}\r\n" +
                  COORDINATE_SYSTEM + "\r\n" +
                  "band names = {watershed segmentace}\r\n");
}

// The map info is comma-separated: a decimal comma would shift its fields, so
// GIS software read a wrong corner and pixel size. Numbers come with a point.
TEST(ResultHeader, MapInfoNumbersWithAPointAndNothingElse)
{
    // Cuts the one line out of a full header, without its line end. Were the line missing, substr
    // would throw std::out_of_range and the test would fail.
    const auto mapInfo = [](const std::string& ps, const std::string& ltx, const std::string& lty) {
        const std::string header = resultHeaderText(7, 12, {"srg segmentace", ps, ltx, lty});
        const std::size_t start = header.find("map info = ");
        return header.substr(start, header.find("\r\n", start) - start);
    };
    // Blanks around a number are dropped, but its spelling stays: 1e3 is not rewritten as 1000.
    EXPECT_EQ(mapInfo(" 0.4 ", "1e3", "-5489798.082"),
              "map info = {UTM, 1.000, 1.000, 1e3, -5489798.082, 0.4, 0.4, 33, North, WGS-84, units=Meters}");
    // Each text is tried as pixel size and as corner, with valid numbers in the other places, so
    // the failure can only come from the bad one.
    for (const char* bad : {"0,4", "0,4 m", "", "1,000", "0.4;", "abc"}) {
        EXPECT_THROW(mapInfo(bad, "1", "2"), Failure) << bad;
        EXPECT_THROW(mapInfo("1", bad, "2"), Failure) << bad;
    }
    // The same "0,4" that failed above is now a number and comes out as 0.4. A point is still
    // accepted beside it, and the checks above have already run if this part is skipped.
    testutil::CzechLocale czech;
    if (!czech.available()) GTEST_SKIP() << "the Czech locale cannot be built here";
    EXPECT_EQ(mapInfo("0,4", "755910,811", "5489798.082"),
              "map info = {UTM, 1.000, 1.000, 755910.811, 5489798.082, 0.4, 0.4, 33, North, WGS-84, units=Meters}");
    EXPECT_THROW(mapInfo("0,4 m", "1", "2"), Failure);
}

TEST(ResultWriter, WritesLittleEndianLabelsRowByRow)
{
    TempDir dir;
    const std::string base = dir.file("result");
    // Labels at the edges of the range show the byte order: 10065 is 0x2751 and gives 51 27, 256
    // gives 00 01, and -32768 gives 00 80.
    UKLADANIVYSLEDKU(base, {0, 66, 10065, -1, 256, -32768}, 3, 2, DEFAULT_TEXTS);
    // The length 12 is needed because the text begins with a zero byte, where a plain literal
    // would end.
    EXPECT_EQ(readBytes(base + ".dat"), std::string("\x00\x00\x42\x00\x51\x27\xff\xff\x00\x01\x00\x80", 12));
    EXPECT_EQ(readBytes(base + ".hdr"), resultHeaderText(3, 2, DEFAULT_TEXTS));
}

TEST(ResultWriter, AlwaysAppendsTheExtensionsAndReplacesFiles)
{
    TempDir dir;
    // The base already ends in .dat, so the pair must be plot.dat.dat and plot.dat.hdr, and
    // plot.dat itself must not appear.
    const std::string base = dir.file("plot.dat");
    UKLADANIVYSLEDKU(base, std::vector<std::int16_t>(400 * 400, 0), 400, 400, DEFAULT_TEXTS);
    EXPECT_EQ(std::filesystem::file_size(base + ".dat"), 320000u);
    EXPECT_TRUE(std::filesystem::exists(base + ".hdr"));
    EXPECT_FALSE(std::filesystem::exists(base));

    // Two labels over the earlier 160000: a size of 4 bytes shows that no tail of the old 320000
    // bytes is left.
    UKLADANIVYSLEDKU(base, {66, 67}, 2, 1, DEFAULT_TEXTS);
    EXPECT_EQ(std::filesystem::file_size(base + ".dat"), 4u);
    EXPECT_EQ(readBytes(base + ".hdr"), resultHeaderText(2, 1, DEFAULT_TEXTS));
}

TEST(ResultWriter, FailsWithoutWritingWhenTheLabelsDoNotFitTheRaster)
{
    TempDir dir;
    const std::string base = dir.file("none");
    // Both too few labels (0 for 160000) and a wrong count (3 for 4) must be refused before either
    // file is created.
    EXPECT_THROW(UKLADANIVYSLEDKU(base, {}, 400, 400, DEFAULT_TEXTS), Failure);
    EXPECT_THROW(UKLADANIVYSLEDKU(base, {66, 67, 68}, 2, 2, DEFAULT_TEXTS), Failure);
    EXPECT_FALSE(std::filesystem::exists(base + ".dat"));
    EXPECT_FALSE(std::filesystem::exists(base + ".hdr"));
}

TEST(ResultWriter, FailsWhenTheFileCannotBeCreated)
{
    TempDir dir;
    const std::string base = dir.file("missing-folder/result");
    // Caught by hand, not with EXPECT_THROW, because the message must also name the data file that
    // could not be created.
    try {
        UKLADANIVYSLEDKU(base, {66}, 1, 1, DEFAULT_TEXTS);
        FAIL() << "no failure";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find(base + ".dat"), std::string::npos) << f.what();
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".hdr"));
}

// Collects what the command prints; lines longer than the buffer arrive in pieces and are joined
// again. The exit status is dropped, and a pipe that cannot be opened gives an empty text.
std::string commandOutput(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get())) out += buffer.data();
    return out;
}

// What a geographic information system makes of the pair.
TEST(ResultWriter, GdalReadsThePairAsUtm33North)
{
    if (std::system("gdalinfo --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdalinfo is not installed";
    TempDir dir;
    const std::string base = dir.file("crowns");
    std::vector<std::int16_t> labels(5 * 3);
    // Labels run from 66 to 80 without repeats, so a swapped row or column shows: cell (3, 2) is
    // number 13 and holds 79.
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int16_t>(66 + i);
    UKLADANIVYSLEDKU(base, labels, 5, 3, DEFAULT_TEXTS);

    const std::string info = commandOutput("gdalinfo '" + base + ".dat' 2>&1");
    EXPECT_NE(info.find("Driver: ENVI/"), std::string::npos) << info;
    EXPECT_NE(info.find("Size is 5, 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Type=Int16"), std::string::npos) << info;
    double east = 0, north = 0, sizeX = 0, sizeY = 0;
    const auto origin = info.find("Origin = (");
    const auto pixel = info.find("Pixel Size = (");
    ASSERT_NE(origin, std::string::npos) << info;
    ASSERT_NE(pixel, std::string::npos) << info;
    // Both numbers must be read, or the zeros set above would be compared instead.
    ASSERT_EQ(std::sscanf(info.c_str() + origin, "Origin = (%lf,%lf)", &east, &north), 2);
    ASSERT_EQ(std::sscanf(info.c_str() + pixel, "Pixel Size = (%lf,%lf)", &sizeX, &sizeY), 2);
    EXPECT_NEAR(east, 755910.811, 1e-6);
    EXPECT_NEAR(north, 5489798.082, 1e-6);
    EXPECT_NEAR(sizeX, 0.4, 1e-12);
    // Negative because rows run from north to south while northings grow northwards.
    EXPECT_NEAR(sizeY, -0.4, 1e-12);
    EXPECT_NE(info.find("UTM zone 33N"), std::string::npos) << info;
    EXPECT_NE(info.find("BASEGEOGCRS[\"WGS 84\""), std::string::npos) << info;

    // Value number y * 5 + x at (x, y) = (3, 2).
    EXPECT_EQ(commandOutput("gdallocationinfo -valonly '" + base + ".dat' 3 2 2>&1"), "79\n");
}

// A data or header file chosen in the save dialog names the pair by its base.
TEST(ResultBaseName, DropsTheSuffixOfAChosenDataOrHeaderFile)
{
    // Case does not matter, only one suffix is dropped, a name that is nothing but the suffix
    // stays whole, and a suffix on a folder is left alone.
    const char* cases[][2] = {
        {"out/crowns", "out/crowns"},          {"out/crowns.dat", "out/crowns"}, {"out/crowns.hdr", "out/crowns"},
        {"out/CROWNS.DAT", "out/CROWNS"},      {"out/crowns.tif", "out/crowns.tif"},
        {"out/crowns.dat.dat", "out/crowns.dat"}, {"out/.dat", "out/.dat"},     {"a.hdr/b", "a.hdr/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(resultBaseName(c[0]), c[1]) << c[0];
    EXPECT_EQ(resultFiles("out/crowns"), (std::vector<std::string>{"out/crowns.dat", "out/crowns.hdr"}));
}

}  // namespace
}  // namespace forest
