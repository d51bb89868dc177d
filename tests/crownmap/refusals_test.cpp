// The inputs of crownmap and tune that must be refused clearly: each case
// ends with exit status 1, a message that says what is wrong, and the output
// folder as it was; the geometry and coordinate systems that are taken with a
// warning instead; tune's two outputs swapped as one set.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "crownmap/support/result_set.h"
#include "crownmap/tune/tune.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// A raster of 1 m cells in UTM 33 North, from (500000, 6000100) south-east,
// with single-cell trees.
GisRaster spikes()
{
    GisRaster r;
    r.nx = 100;
    r.ny = 100;
    r.geotransform = {500000.0, 1.0, 0.0, 6000100.0, 0.0, -1.0};
    r.heights.assign(100 * 100, 0.0f);
    // Trees stand at rows and columns 5, 15, ..., 95, which makes 100 of them. The one at row 5,
    // column 5 has its cell centre at (500005.5, 6000094.5), the first point of reference.csv in
    // SetUp.
    for (int row = 5; row < 100; row += 10)
        for (int column = 5; column < 100; column += 10) r.heights[static_cast<std::size_t>(row * 100 + column)] = 20.0f;
    return r;
}

// A layer "shapes" of the geometries (WKT; in a polygon, an x of -1 stands
// for NaN, which WKT cannot say) in EPSG `epsg` (0: none).
void writeShapes(const std::string& path, const std::vector<std::string>& wkts, int epsg = 32633)
{
    GDALAllRegister();
    const GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds) << path;
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // wkbUnknown lets the layer hold points, polygons and multipolygons alike. With epsg 0 the
    // imported object stays unused and the layer is created without a coordinate system.
    OGRLayer* layer = ds->CreateLayer("shapes", epsg ? &srs : nullptr, wkbUnknown, nullptr);
    for (const std::string& wkt : wkts) {
        OGRGeometry* g = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &g), OGRERR_NONE) << wkt;
        if (wkbFlatten(g->getGeometryType()) == wkbPolygon)
            for (OGRLinearRing* r : *g->toPolygon())
                for (int i = 0; i < r->getNumPoints(); ++i)
                    if (r->getX(i) == -1.0) r->setPoint(i, std::numeric_limits<double>::quiet_NaN(), r->getY(i));
        OGRFeature f(layer->GetLayerDefn());
        f.SetGeometryDirectly(g);
        ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
}

// The square [x0, x1] x [y0, y1] of map coordinates as a ring.
std::string ring(double x0, double y0, double x1, double y1)
{
    // std::to_string writes six decimals, enough for the whole metres used here. The first corner
    // is repeated at the end because a polygon's ring has to be closed.
    const auto p = [](double x, double y) { return std::to_string(x) + " " + std::to_string(y); };
    return "(" + p(x0, y0) + "," + p(x1, y0) + "," + p(x1, y1) + "," + p(x0, y1) + "," + p(x0, y0) + ")";
}

// What one run gave: its exit status, or -1 if there was no normal exit, and all it wrote to
// stderr.
struct Outcome {
    int status;
    std::string err;
};

// Runs the program through the shell inside the test's folder, so cases can name files without a
// path. The arguments are pasted in unquoted, which is how '' in a case arrives as an empty
// argument. A run that hangs, for instance on a FIFO, is ended by timeout with status 124, which
// no case accepts.
Outcome crownmap(const TempDir& dir, const std::string& arguments)
{
    const std::string command = "cd '" + dir.path().string() + "' && timeout 60 '" + FOREST_BIN_DIR + "/crownmap' " +
                                arguments + " --quiet >/dev/null 2>stderr.txt";
    const int status = std::system(command.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::readBytes(dir.file("stderr.txt"))};
}

// Maps each path below the folder to its bytes, or to a marker for an entry that is no regular
// file, so comparing two maps shows a file added, removed or changed and even an empty folder left
// behind. The folder has to exist, because the iterator throws otherwise.
std::map<std::string, std::string> folderContent(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        files[e.path().lexically_relative(folder).string()] = e.is_regular_file() ? testutil::readBytes(e.path().string()) : "<folder>";
    return files;
}

// googletest makes a new fixture for each test, so every test starts with its own set of the files
// SetUp writes.
class Refusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeGeoTiff(spikes(), dir.file("chm.tif"));
        GisRaster complex = spikes();
        complex.type = GDT_CFloat32;
        writeGeoTiff(complex, dir.file("complex.tif"));
        GisRaster geocentric = spikes();
        geocentric.epsg = 4978;
        writeGeoTiff(geocentric, dir.file("geocentric.tif"));
        GisRaster huge = spikes();
        // The raster's side of 100 cells is 1e302, still a finite double, but one cell's area
        // would be 1e600, beyond the double range of about 1.8e308.
        huge.geotransform = {0.0, 1e300, 0.0, 0.0, 0.0, -1e300};
        writeGeoTiff(huge, dir.file("huge.tif"));
        std::string reference = "x,y,height\n";
        // Ten reference trees down the diagonal, on the centres of the spikes at row and column 5,
        // 15, ..., 95; the last is at (500095.5, 6000004.5).
        for (int i = 0; i < 10; ++i)
            reference += std::to_string(500005.5 + 10 * i) + "," + std::to_string(6000094.5 - 10 * i) + ",20\n";
        testutil::writeText(dir.file("reference.csv"), reference);

        // Opening a FIFO for reading normally blocks until something opens it for writing, which
        // nothing here does, so a program that opened it would hang rather than fail.
        ASSERT_EQ(::mkfifo(dir.file("fifo.gpkg").c_str(), 0600), 0);
        fs::create_directory(dir.file("afolder.gpkg"));
        // The VRT is itself a regular file; the FIFO comes in only through the source it names, so
        // checking the path given on the command line is not enough to find it.
        testutil::writeText(dir.file("fifo.vrt"), "<OGRVRTDataSource><OGRVRTLayer name=\"x\"><SrcDataSource relativeToVRT=\"1\">"
                                                  "fifo.gpkg</SrcDataSource></OGRVRTLayer></OGRVRTDataSource>\n");
        // The ring has four corners and does not return to the first. The crs member rules out the
        // refusal that utm.geojson meets, which leaves the ring as the cause.
        testutil::writeText(dir.file("unclosed.geojson"),
                            R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:32633"}},)"
                            R"("features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":)"
                            R"([[[500010,6000010],[500090,6000010],[500090,6000090],[500010,6000090]]]}}]})");
        // Here the ring is closed and the crs member is absent, so by the GeoJSON standard 500010
        // and 6000010 would be degrees.
        testutil::writeText(dir.file("utm.geojson"),
                            R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":)"
                            R"({"type":"Polygon","coordinates":[[[500010,6000010],[500090,6000010],[500090,6000090],)"
                            R"([500010,6000090],[500010,6000010]]]}}]})");
        writeShapes(dir.file("nan.gpkg"), {"POLYGON((500010 6000010,-1 6000010,500090 6000090,500010 6000010))"});
        writeShapes(dir.file("point.gpkg"), {"POINT(500010 6000010)"});
        // The ring is closed but runs out and back along one line, so it encloses nothing.
        writeShapes(dir.file("flat.gpkg"), {"POLYGON((500010 6000010,500090 6000090,500010 6000010,500010 6000010))"});
        const auto settings = [&](const std::string& name, const std::string& parameters) {
            testutil::writeText(dir.file(name), "{\"parameters\": {" + parameters + "}}");
        };
        settings("text.json", R"("kernel": "gauss3", "min_height": "6", "weights": [0.1, 0.2, 0.3])");
        settings("four.json", R"("kernel": "gauss3", "min_height": 6, "weights": [0.1, 0.2, 0.3, 0.4])");
        // The 100000 letters and their two quotes make the 100002 characters that the expected
        // message counts.
        settings("long.json", "\"kernel\": \"" + std::string(100000, 'g') + "\", \"min_height\": 6, \"weights\": [0.1, 0.2, 0.3]");
        ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
        // Earlier outputs, and a folder where tune.json belongs.
        fs::create_directories(dir.file("out"));
        testutil::writeText(dir.file("out/run.json"), "an earlier run");
        fs::create_directories(dir.file("blocked/tune.json"));
    }
    TempDir dir;
};

TEST_F(Refusals, ExitOneWithAMessageInWordsAndNothingWritten)
{
    // Each message is a fragment to be found in stderr. The feature numbers differ by format: the
    // GeoPackage ids start at 1, while the GeoJSON feature, which has no id of its own, is
    // numbered 0.
    const struct {
        std::string arguments, message;
    } cases[] = {
        // Files that are no files, before GDAL or the JSON reader opens them.
        {"chm.tif out --stands fifo.gpkg", "fifo.gpkg\": is a FIFO"},
        {"chm.tif out --area afolder.gpkg", "afolder.gpkg\": is a folder"},
        {"chm.tif out --stands fifo.vrt", "fifo.vrt\": names \"fifo.gpkg\", which is a FIFO"},
        {"chm.tif out --settings fifo.json", "fifo.json\": this is a FIFO"},
        {"tune chm.tif reference.csv out --plots fifo.gpkg", "fifo.gpkg\": is a FIFO"},
        {"tune chm.tif fifo.vrt out", "fifo.vrt\": names"},
        {"chm.tif out --stands missing.gpkg", "missing.gpkg\": the file does not exist"},
        // Geometry.
        {"chm.tif out --stands unclosed.geojson", "feature 0 has a ring that is not closed"},
        {"chm.tif out --area unclosed.geojson", "feature 0 has a ring that is not closed"},
        {"tune chm.tif reference.csv out --plots unclosed.geojson", "feature 0 has a ring that is not closed"},
        {"chm.tif out --stands nan.gpkg", "feature 1 has a point (nan 6000010) whose coordinates are not finite"},
        {"tune chm.tif reference.csv out --plots nan.gpkg", "feature 1 has a point (nan"},
        {"chm.tif out --area point.gpkg", "feature 1 is a Point, not a polygon"},
        {"chm.tif out --stands flat.gpkg", "covers no area once repaired"},
        {"chm.tif out --stands utm.geojson", "a GeoJSON file without a \"crs\" member is in WGS 84 by definition"},
        // Options.
        {"chm.tif out --min-height nan", "--min-height: is nan, not a finite number"},
        {"chm.tif out --weights 0.1,nan,0.3", "--weights: is nan"},
        {"chm.tif out --flood-limit inf", "--flood-limit: is inf"},
        {"chm.tif out --grow-boundary nan", "--grow-boundary: is nan"},
        {"plan chm.tif work --grid nan", "--grid: is nan"},
        {"chm.tif out --grid 0", "--grid: is 0, not a side above 0 m"},
        {"tune chm.tif reference.csv out --max-distance nan", "--max-distance: is nan"},
        {"chm.tif out --area ''", "--area: is empty"},
        {"chm.tif out --stands ''", "--stands: is empty"},
        // Settings files.
        {"chm.tif out --settings text.json", "\"min_height\" is \"6\" (a text), not a number"},
        {"chm.tif out --settings four.json", "not a list of three weights"},
        {"chm.tif out --settings long.json", "ggg... (100002 characters) (a text), not one of the kernels"},
        // Rasters.
        {"complex.tif out", "holds complex numbers (CFloat32)"},
        {"geocentric.tif out", "has a geocentric coordinate system"},
        {"huge.tif out", "too large for the area"},
        // tune's result set: a folder where tune.json belongs, before the search.
        {"tune chm.tif reference.csv blocked --kernels none --min-heights 5:5:1", "tune.json\": is a folder where crownmap writes a file"},
    };
    const auto outputs = [&] { return std::pair(folderContent(dir.file("out")), folderContent(dir.file("blocked"))); };
    // Taken once before the first case, so a change made by one case cannot pass as the starting
    // state of the next.
    const auto before = outputs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome o = crownmap(dir, c.arguments);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // This matters for long.json, whose kernel name alone has 100000 characters: the message
        // has to shorten it.
        EXPECT_LT(o.err.size(), 600u) << "a message of readable length";
        EXPECT_EQ(outputs(), before);
        // The plan case names work as its output folder, and a refused plan must not even create
        // it.
        EXPECT_FALSE(fs::exists(dir.file("work")));
    }
}

// Read from the stands layer of out/crowns.gpkg: the first stand's area.
double firstStandArea(const std::string& gpkg)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    // -1.0 stands for a file, layer or feature that is not there. No stand has a negative area, so
    // the caller's comparison then fails instead of the test crashing.
    if (!ds) return -1.0;
    OGRLayer* layer = ds->GetLayerByName("stands");
    if (!layer) return -1.0;
    const OGRFeatureUniquePtr f(layer->GetNextFeature());
    return f ? f->GetFieldAsDouble("area_ha") : -1.0;
}

// Overlapping and nested parts count once, as the area they cover; a file
// without a coordinate system (a GeoPackage's srs_id 0 as ogr2ogr writes it)
// is taken in the raster's; the feature id is a field of its own name.
TEST_F(Refusals, InvalidPolygonsAreTheirUnionAndFilesWithoutASystemAreTheRasters)
{
    // 80 m by 80 m is 6400 square metres, or 0.64 ha, the area that every case below must give.
    const std::string whole = "MULTIPOLYGON((" + ring(500000, 6000020, 500080, 6000100) + "))";
    writeShapes(dir.file("whole.gpkg"), {whole});
    // Two parts of 60 m by 80 m share a strip 40 m wide: 4800 + 4800 - 3200 = 6400 square metres.
    // Adding the parts without a union would give 0.96 ha.
    writeShapes(dir.file("overlap.gpkg"), {"MULTIPOLYGON((" + ring(500000, 6000020, 500060, 6000100) + "),(" +
                                           ring(500020, 6000020, 500080, 6000100) + "))"});
    // The inner square of 400 square metres lies wholly inside the outer one. Counted twice it
    // would give 0.68 ha, and taken as a hole 0.60 ha.
    writeShapes(dir.file("nested.gpkg"), {"MULTIPOLYGON((" + ring(500000, 6000020, 500080, 6000100) + "),(" +
                                          ring(500020, 6000040, 500040, 6000060) + "))"});
    writeShapes(dir.file("nosystem.gpkg"), {whole}, 0);
    {
        // srs_id 0: GDAL's "Undefined geographic SRS".
        const GDALDatasetUniquePtr ds(GDALDataset::Open(dir.file("nosystem.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        // A GeoPackage records a layer's srs_id in both tables, so both are changed to keep them
        // in agreement. The dataset closes with this block, before the program reads the file.
        ds->ExecuteSQL("UPDATE gpkg_geometry_columns SET srs_id = 0", nullptr, nullptr);
        ds->ExecuteSQL("UPDATE gpkg_contents SET srs_id = 0", nullptr, nullptr);
    }
    const struct {
        std::string file, options, warning;
    } cases[] = {
        {"whole.gpkg", "--stand-id fid", ""},
        {"overlap.gpkg", "", "1 stand polygon is not valid"},
        {"nested.gpkg", "", "1 stand polygon is not valid"},
        {"nosystem.gpkg", "", "has no coordinate system: its coordinates are taken as the raster's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir.file("run"));
        const Outcome o = crownmap(dir, "chm.tif run --crowns none --stands " + c.file + " " + c.options);
        ASSERT_EQ(o.status, 0) << o.err;
        if (!c.warning.empty()) {
            EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
        }
        EXPECT_DOUBLE_EQ(firstStandArea(dir.file("run/crowns.gpkg")), 0.64);
    }
}

// tune.csv and tune.json change as one set: the swap stopped after any of its
// moves (as a kill there would stop it) leaves a folder that the next run's
// recovery makes the complete new set; crownmap's own outputs beside them stay.
TEST_F(Refusals, TuneOutputsAreOneResultSetUnderAKill)
{
    TuneResult result;
    result.candidates.resize(1);
    result.candidates[0].kernel = "none";
    result.candidates[0].minHeight = 5.0;
    result.ranking = {0};
    const std::string out = dir.file("tuned");
    const std::map<std::string, std::string> oldSet = {
        {"tune.csv", "old table"}, {"tune.json", "old settings"}, {"run.json", "a run's, kept"}};
    // A type of its own, so the handler below catches only the stop thrown here and lets a real
    // error through.
    struct Stop {};
    std::map<std::string, std::string> newSet;
    // There is no end condition because the number of moves is what the loop finds out: each turn
    // lets the swap go one move further, and the first turn that is not stopped breaks out.
    for (int stopAfter = 0;; ++stopAfter) {
        SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " moves");
        fs::remove_all(out);
        fs::create_directory(out);
        for (const auto& [name, text] : oldSet) testutil::writeText(out + "/" + name, text);
        int moves = 0;
        bool stopped = false;
        try {
            writeTuneOutputs(result, dir.file("chm.tif"), dir.file("reference.csv"), out, TuneSettings{}, [&] {
                // With stopAfter 0 the first call throws. With stopAfter 4 the four calls see 0 to
                // 3, none matches, and the swap completes with moves at 4.
                if (moves++ == stopAfter) throw Stop{};
            });
        } catch (const Stop&) {
            stopped = true;
        }
        // This runs after the unstopped turn too, where it must leave the finished set as it is.
        recoverResultSet(out, TUNE_RESULTS);
        const std::map<std::string, std::string> now = folderContent(out);
        if (newSet.empty()) {
            // The complete new set, from the first stop on.
            newSet = now;
            // The three names are tune.csv, tune.json and the run.json that was there before, so
            // nothing of the swap itself is left beside them.
            ASSERT_EQ(newSet.size(), 3u);
            EXPECT_NE(newSet.at("tune.csv"), "old table");
            EXPECT_EQ(nlohmann::json::parse(newSet.at("tune.json"))["parameters"]["kernel"], "none");
        }
        EXPECT_EQ(now, newSet);
        if (!stopped) {
            EXPECT_EQ(moves, 4);  // two old files aside, two new ones in
            break;
        }
    }
}

}  // namespace
}  // namespace forest::crownmap::testing
