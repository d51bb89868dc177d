// The input raster as a file: special files refused before GDAL opens them,
// and memory that never follows the sizes a file declares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "core/failure.h"
#include "crownmap/plan/input.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap_support.h"
#include "test_support.h"

using namespace forest;
using namespace forest::crownmap;
using namespace forest::crownmap::testing;
using testutil::TempDir;

namespace {

std::string refusal(const std::string& path)
{
    try {
        const InputRaster raster(path, 1);
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

// A raster of the given declared size written without a cell: GDAL leaves
// out the blocks, so the file takes a few hundred bytes whatever its size.
void writeEmptyGeoTiff(const std::string& path, int nx, int ny, const std::vector<const char*>& layout)
{
    initialiseGdal();
    std::vector<const char*> options = layout;
    options.push_back("COMPRESS=DEFLATE");
    options.push_back("SPARSE_OK=TRUE");
    options.push_back(nullptr);
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), nx, ny, 1, GDT_Float32, const_cast<char**>(options.data())));
    ASSERT_TRUE(ds);
    double g[6] = {500000.0, 1.0, 0.0, 5500000.0, 0.0, -1.0};
    ds->SetGeoTransform(g);
    OGRSpatialReference srs;
    srs.importFromEPSG(32633);
    ds->SetSpatialRef(&srs);
}

struct PlanRun {
    int status;
    std::string message;
};

// The sanitizers reserve terabytes of address space for their own books: a
// sanitizer build runs the same commands without the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ADDRESS_SPACE_LIMITED = false;
#else
constexpr bool ADDRESS_SPACE_LIMITED = true;
#endif

// crownmap plan in a process whose address space is limited to `megabytes`.
PlanRun planWithin(const std::string& input, const std::string& workdir, int megabytes)
{
    TempDir dir;
    const std::string limit =
        ADDRESS_SPACE_LIMITED ? "prlimit --as=" + std::to_string(static_cast<long long>(megabytes) << 20) + " " : "";
    const std::string command = limit + "'" + std::string(FOREST_BIN_DIR) + "/crownmap' plan '" + input + "' '" + workdir +
                                "' --jobs 2 >/dev/null 2>'" + dir.file("stderr") + "'";
    const int status = std::system(command.c_str());
    return PlanRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::readBytes(dir.file("stderr"))};
}

}  // namespace

// A FIFO would keep GDAL's open() waiting for a writer for ever; a folder or a
// device is no raster either. Each is refused naming it, given directly or
// through a VRT (with and without the source's recorded size).
TEST(CrownmapInput, SpecialFilesAreRefusedBeforeTheyAreOpened)
{
    TempDir dir;
    writeGeoTiff(sampleForest(64, 1), dir.file("chm.tif"));
    ASSERT_EQ(mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.tif"));
    const std::string chm = dir.file("chm.tif");
    const char* sources[] = {chm.c_str()};
    int usageError = 0;
    GDALClose(GDALBuildVRT(dir.file("good.vrt").c_str(), 1, nullptr, sources, nullptr, &usageError));
    const std::string vrt = testutil::readBytes(dir.file("good.vrt"));
    ASSERT_NE(vrt.find("SourceProperties"), std::string::npos);
    std::string bare = vrt;
    bare.erase(bare.find("<SourceProperties"), bare.find("/>", bare.find("<SourceProperties")) + 2 - bare.find("<SourceProperties"));
    const auto naming = [&](const std::string& name, const std::string& text, const std::string& source) {
        std::string v = text;
        const std::string relative = "relativeToVRT=\"1\">chm.tif<";
        v.replace(v.find(relative), relative.size(), "relativeToVRT=\"0\">" + source + "<");
        testutil::writeText(dir.file(name), v);
        return dir.file(name);
    };

    struct Case {
        std::string path;
        std::string mention;
    };
    const std::vector<Case> cases = {
        {dir.file("pipe.tif"), "pipe.tif\": is a FIFO"},
        {dir.file("folder.tif"), "folder.tif\": is a folder"},
        {"/dev/zero", "is a device"},
        {naming("pipe.vrt", vrt, dir.file("pipe.tif")), "pipe.vrt\": names \"" + dir.file("pipe.tif") + "\", which is a FIFO"},
        {naming("bare.vrt", bare, dir.file("pipe.tif")), "bare.vrt\": names"},
        {naming("outer.vrt", vrt, dir.file("bare.vrt")), "bare.vrt\": names"},
        {naming("device.vrt", bare, "/dev/zero"), "which is a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string message = refusal(c.path);
        EXPECT_NE(message.find(c.mention), std::string::npos) << message;
    }
    EXPECT_EQ(refusal(dir.file("good.vrt")), "");
}

// A file of a few hundred bytes may declare a million columns in strips of
// 500 rows (2 GB a strip): crownmap refuses it, saying how to convert it,
// instead of allocating a strip. The same size in tiles is planned, read in
// windows, within the memory limit, and the plan reports its progress.
TEST(CrownmapInput, DeclaredSizesStayWithinTheMemoryLimit)
{
    TempDir dir;
    writeEmptyGeoTiff(dir.file("strips.tif"), 1000000, 2000, {"BLOCKYSIZE=500"});
    ASSERT_LT(std::filesystem::file_size(dir.file("strips.tif")), 10000u);
    const PlanRun strips = planWithin(dir.file("strips.tif"), dir.file("work1"), 1024);
    EXPECT_EQ(strips.status, 1) << strips.message;
    EXPECT_NE(strips.message.find("strips.tif\": stores its cells in blocks of 1000000 x 500 cells"), std::string::npos)
        << strips.message;
    EXPECT_NE(strips.message.find("gdal_translate -co TILED=YES"), std::string::npos) << strips.message;

    writeEmptyGeoTiff(dir.file("tiles.tif"), 200000, 256, {"TILED=YES"});
    const PlanRun tiles = planWithin(dir.file("tiles.tif"), dir.file("work2"), 512);
    EXPECT_EQ(tiles.status, 0) << tiles.message;
    EXPECT_NE(tiles.message.find("plan: cells read, 100 %"), std::string::npos) << tiles.message;
    EXPECT_TRUE(std::filesystem::exists(dir.file("work2/plan.json")));
}
