// crownmap change on two generated dates of one forest: the cut and added
// trees found, the growth and the shift recovered, the stand figures against
// a count from the trees layer, the same files for every tiling and number
// of jobs, and the inputs that make no change refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/change/change.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;

// Builds pairs of synthetic height rasters, runs runChange on them in a temporary directory and
// judges the run by the files it leaves there. twoDates draws both dates from one seed, so the
// generator's own lists of cut and added trees serve as the truth, and writeDates puts the pair on
// disk together with two stand polygons. The tests read the results back through readTrees,
// readRun and GDAL. The stand test takes its expected counts from the trees layer of the same run,
// so it shows that the layers agree, while the first test checks that layer against the truth.
// Each test has its own directory and shares no state with the others.
constexpr std::int32_t SIDE = 300;
constexpr double GROWTH = 1.2, SHIFT_EAST = 0.9, SHIFT_NORTH = -0.5;

struct Dates {
    sample::SampleForest first, second;
    GisRaster oldRaster, newRaster;
};

// The second date: every tree 1.2 m higher, 15 % cut, young trees added, its
// georeference 0.9 m east and 0.5 m south of the first's.
Dates twoDates(std::uint32_t seed)
{
    // One options object serves both dates: the first forest is generated before growth, cuts and
    // ingrowth are set, and the seed stays the same, so the trees of the two dates correspond.
    // Setting those options any earlier would put the changes into the first date too.
    sample::ForestOptions o;
    o.nx = o.ny = SIDE;
    o.seed = seed;
    Dates d;
    d.first = sample::generateForest(o);
    o.growth = GROWTH;
    o.cutShare = 0.15;
    o.ingrowth = 12;
    d.second = sample::generateForest(o);
    d.oldRaster.nx = d.oldRaster.ny = d.newRaster.nx = d.newRaster.ny = SIDE;
    d.oldRaster.heights = d.first.heights;
    d.newRaster.heights = d.second.heights;
    // Only the origin moves, element 0 being the x and element 3 the y of the raster's upper left
    // corner. The heights keep their cells, so a kept tree stands in the same cell at both dates
    // and its map position differs by exactly the shift to be recovered.
    d.newRaster.geotransform[0] += SHIFT_EAST;
    d.newRaster.geotransform[3] += SHIFT_NORTH;
    return d;
}

// One feature of the trees layer. The growth is empty where the field is unset or null, so it may
// be dereferenced only for a status that carries one; the tests do so for kept trees.
struct ChangedTree {
    std::string status;
    double x, y;
    std::optional<double> growth;
};

std::vector<ChangedTree> readTrees(const std::string& gpkg)
{
    // The dataset owns the layer and must outlive the loop; the values are copied into plain
    // structs, so nothing returned depends on it.
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) throw std::runtime_error("cannot open " + gpkg);
    std::vector<ChangedTree> trees;
    for (auto& f : *ds->GetLayerByName("trees")) {
        const OGRPoint* p = f->GetGeometryRef()->toPoint();
        const int g = f->GetFieldIndex("height_growth_m");
        trees.push_back({f->GetFieldAsString("status"), p->getX(), p->getY(),
                         f->IsFieldSetAndNotNull(g) ? std::optional(f->GetFieldAsDouble(g)) : std::nullopt});
    }
    return trees;
}

nlohmann::json readRun(const std::string& outdir) { return nlohmann::json::parse(testutil::readBytes(outdir + "/run.json")); }

// The common base of the runs: two jobs and no console output, everything else at its default.
// Tests that need alignment, stands or a grid set them on the returned copy.
ChangeSettings quietSettings()
{
    ChangeSettings s;
    s.run.jobs = 2;
    s.run.quiet = true;
    return s;
}

// Two stands: the west and the east half of the first date's grid, cut at a cell edge.
void writeHalves(const std::string& path, const std::array<double, 6>& g)
{
    // The file is complete only once this pointer closes the dataset at the end of the function,
    // which is why the polygons are written in a function of their own and read by runChange
    // afterwards.
    GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRSpatialReference srs;
    srs.importFromEPSG(32633);
    OGRLayer* layer = ds->CreateLayer("halves", &srs, wkbPolygon, nullptr);
    for (int half = 0; half < 2; ++half) {
        // The east half begins at the very x where the west half ends, 150 of the 300 columns in.
        // g[5] is the cell height, negative in a north-up raster, so y0 is the south edge and y1
        // the north edge.
        const double x0 = g[0] + half * 150 * g[1], x1 = g[0] + (half + 1) * 150 * g[1], y0 = g[3] + SIDE * g[5], y1 = g[3];
        OGRLinearRing ring;
        // The first corner is repeated at the end because a polygon ring has to be closed.
        for (const auto& [x, y] : std::vector<std::pair<double, double>>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}})
            ring.addPoint(x, y);
        OGRPolygon polygon;
        polygon.addRing(&ring);
        // The features are created west first, and GeoPackage numbers them from 1 in that order.
        // The stand test relies on it to tell the halves apart.
        OGRFeature f(layer->GetLayerDefn());
        f.SetGeometry(&polygon);
        ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
}

// The two dates as old.tif and new.tif, and the two halves as halves.gpkg.
Dates writeDates(const TempDir& dir, std::uint32_t seed)
{
    Dates d = twoDates(seed);
    writeGeoTiff(d.oldRaster, dir.file("old.tif"));
    writeGeoTiff(d.newRaster, dir.file("new.tif"));
    writeHalves(dir.file("halves.gpkg"), d.oldRaster.geotransform);
    return d;
}

// Whether any true tree, moved by (dx, dy), lies within the given distance in metres of the point,
// the limit included. An empty list gives false.
bool near(double x, double y, const std::vector<sample::TrueTree>& trees, double dx, double dy, double within)
{
    return std::any_of(trees.begin(), trees.end(),
                       [&](const sample::TrueTree& t) { return std::hypot(t.easting + dx - x, t.northing + dy - y) <= within; });
}

TEST(Change, FindsTheCutAndAddedTreesTheGrowthAndTheShift)
{
    TempDir dir;
    const Dates d = twoDates(7);
    writeGeoTiff(d.oldRaster, dir.file("old.tif"));
    writeGeoTiff(d.newRaster, dir.file("new.tif"));
    ChangeSettings s = quietSettings();
    // Without alignment the georeference shift would stay in the positions. It is about 1.03 m
    // long (the root of 0.81 + 0.25), already more than the 1 m allowed to an added tree below.
    s.align = true;
    const std::string out = dir.file("out");
    runChange(dir.file("old.tif"), dir.file("new.tif"), out, s, nullptr, nullptr);

    const nlohmann::json run = readRun(out);
    // The tolerance can be this tight because the trees did not move within their cells: the
    // offset between matching tops is the difference of the two origins, with no cell rounding in
    // it.
    EXPECT_NEAR(run["alignment"]["shift_m"][0].get<double>(), SHIFT_EAST, 1e-6);
    EXPECT_NEAR(run["alignment"]["shift_m"][1].get<double>(), SHIFT_NORTH, 1e-6);
    EXPECT_GT(run["alignment"]["pairs"].get<int>(), 100);
    for (const char* set : {"old", "new"}) EXPECT_TRUE(std::filesystem::exists(out + "/" + set + "/crowns.gpkg")) << set;

    const std::vector<ChangedTree> trees = readTrees(out + "/change.gpkg");
    std::vector<sample::TrueTree> lost, gained, firstTops;
    std::int64_t counted[5] = {};
    std::vector<double> growth;
    for (const ChangedTree& t : trees) {
        if (t.status == "lost") {
            ++counted[0];
            // Within the crown of a tree that was cut (a leader of it included).
            EXPECT_TRUE(near(t.x, t.y, d.second.cut, 0.0, 0.0, 4.5)) << t.x << " " << t.y;
        } else if (t.status == "new") {
            ++counted[1];
            // The generator's own frame is the first date's.
            EXPECT_TRUE(near(t.x, t.y, d.second.added, 0.0, 0.0, 1.0)) << t.x << " " << t.y;
        } else if (t.status == "kept") {
            ++counted[2];
            // A kept tree has a height at both dates, so its growth is expected to be set here.
            growth.push_back(*t.growth);
        }
    }
    // Every cut tree whose top was found at the first date is lost, every added tree new.
    for (const sample::TrueTree& c : d.second.cut) {
        // Any status but new counts as a top found near the cut tree's position. A cut tree
        // without such a top was never detected, so it cannot be reported lost and is passed over
        // below.
        const bool found = std::any_of(trees.begin(), trees.end(), [&](const ChangedTree& t) {
            return t.status != "new" && std::hypot(t.x - c.easting, t.y - c.northing) <= 1.0;
        });
        if (!found) continue;
        EXPECT_TRUE(std::any_of(trees.begin(), trees.end(), [&](const ChangedTree& t) {
            return t.status == "lost" && std::hypot(t.x - c.easting, t.y - c.northing) <= 1.0;
        })) << "cut tree at " << c.easting << " " << c.northing;
    }
    ASSERT_FALSE(d.second.added.empty());
    // Added trees have to be found exactly, one for one, while for cut trees two thirds are
    // enough, since some of their tops may not have been detected. The product is formed before
    // the integer division: 40 cut trees would ask for 26.
    EXPECT_EQ(counted[1], static_cast<std::int64_t>(d.second.added.size()));
    EXPECT_GE(counted[0], static_cast<std::int64_t>(d.second.cut.size()) * 2 / 3);
    std::sort(growth.begin(), growth.end());
    // Fatal, because the median below indexes the sorted values and would mean little for a
    // handful of trees.
    ASSERT_GT(growth.size(), 200u);
    // The median is used because a few kept trees with an odd height difference cannot move it,
    // which would upset a mean held to 0.1 mm.
    EXPECT_NEAR(growth[growth.size() / 2], GROWTH, 1e-4);

    // change.tif: NEW - OLD on OLD's grid, canopy lost where cut crowns were.
    const GDALDatasetUniquePtr tif(GDALDataset::Open((out + "/change.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(tif);
    ASSERT_EQ(tif->GetRasterCount(), 2);
    EXPECT_EQ(tif->GetRasterXSize(), SIDE);
    EXPECT_EQ(tif->GetRasterBand(1)->GetRasterDataType(), GDT_Float32);
    std::vector<float> change(SIDE * SIDE), canopyLost(SIDE * SIDE);
    // RasterIO converts to the buffer's type, so both bands can be read as float whatever type the
    // second one is stored in.
    ASSERT_EQ(tif->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, SIDE, SIDE, change.data(), SIDE, SIDE, GDT_Float32, 0, 0), CE_None);
    ASSERT_EQ(tif->GetRasterBand(2)->RasterIO(GF_Read, 0, 0, SIDE, SIDE, canopyLost.data(), SIDE, SIDE, GDT_Float32, 0, 0), CE_None);
    // Where a cut tree's top was the ground shows, or a shrub below the flood limit, or one above it.
    std::size_t cutTops = 0, opened = 0;
    for (const sample::TrueTree& t : d.first.trees) {
        // Row-major index of the tree's top cell, valid for both buffers since change.tif has the
        // first date's grid.
        const std::size_t at = static_cast<std::size_t>(t.row) * SIDE + static_cast<std::size_t>(t.column);
        // Both forests come from one seed, so a cut tree has the same coordinates in both lists
        // and 1 cm is enough to recognise it.
        if (near(t.easting, t.northing, d.second.cut, 0.0, 0.0, 0.01)) {
            ++cutTops;
            opened += canopyLost[at] == 1.0f;
        } else if (t.column < SIDE - 10 && t.row > 10 && t.height > 20.0f) {
            // The top of a tree kept, away from the edge the shift brings in.
            EXPECT_NEAR(change[at], GROWTH, 0.3) << t.column << " " << t.row;
            EXPECT_EQ(canopyLost[at], 0.0f) << t.column << " " << t.row;
        }
    }
    EXPECT_GT(static_cast<double>(opened), 0.6 * static_cast<double>(cutTops));
}

TEST(Change, StandFiguresMatchACountOfTheTreesLayer)
{
    TempDir dir;
    const Dates d = writeDates(dir, 11);
    ChangeSettings s = quietSettings();
    s.align = true;
    s.options.stands = dir.file("halves.gpkg");
    s.options.grid = 20.0;
    // Basal area is the cross-section of stems, so it takes a stem diameter for each tree; the
    // check for a positive basal area below depends on this model.
    s.options.dbhModel = DbhModel{3.5, 0.6};
    const std::string out = dir.file("out");
    runChange(dir.file("old.tif"), dir.file("new.tif"), out, s, nullptr, nullptr);

    const std::vector<ChangedTree> trees = readTrees(out + "/change.gpkg");
    const GDALDatasetUniquePtr ds(GDALDataset::Open((out + "/change.gpkg").c_str(), GDAL_OF_VECTOR));
    OGRLayer* stands = ds->GetLayerByName("stands");
    ASSERT_NE(stands, nullptr);
    ASSERT_EQ(stands->GetFeatureCount(), 2);
    // The same x as the edge the two halves share. A tree exactly on it would count as east here,
    // because the comparison below is strict.
    const double split = d.oldRaster.geotransform[0] + 150 * d.oldRaster.geotransform[1];
    std::int64_t standTotal = 0;
    for (auto& f : *stands) {
        const bool west = f->GetFID() == 1;
        // A status that does not occur reads as zero through operator[], so the comparisons below
        // need no special case for it.
        std::map<std::string, std::int64_t> count;
        double growthSum = 0.0;
        for (const ChangedTree& t : trees)
            if ((t.x < split) == west && t.status != "outside") {
                ++count[t.status];
                if (t.status == "kept") growthSum += *t.growth;
            }
        EXPECT_EQ(f->GetFieldAsInteger64("kept"), count["kept"]);
        EXPECT_EQ(f->GetFieldAsInteger64("lost"), count["lost"]);
        EXPECT_EQ(f->GetFieldAsInteger64("new"), count["new"]);
        EXPECT_EQ(f->GetFieldAsInteger64("unmatched"), count["unmatched"]);
        // Unmatched trees may belong to either date, and the layer does not say which here.
        // trees_new less kept and new gives the unmatched ones of the second date; the rest belong
        // to the first. With 100 kept, 15 lost, 6 new, 5 unmatched and trees_new 108, two are of
        // the second date and trees_old must be 118.
        EXPECT_EQ(f->GetFieldAsInteger64("trees_old"), count["kept"] + count["lost"] + f->GetFieldAsInteger64("unmatched") -
                                                            (f->GetFieldAsInteger64("trees_new") - count["kept"] - count["new"]));
        EXPECT_NEAR(f->GetFieldAsDouble("mean_height_growth_m"), growthSum / static_cast<double>(count["kept"]), 1e-9);
        EXPECT_NEAR(f->GetFieldAsDouble("lost_per_ha"), static_cast<double>(count["lost"]) / f->GetFieldAsDouble("area_ha"), 1e-9);
        EXPECT_GT(f->GetFieldAsDouble("top_height_new"), f->GetFieldAsDouble("top_height_old"));
        EXPECT_GT(f->GetFieldAsDouble("basal_area_old_m2_ha"), 0.0);
        standTotal += count["kept"] + count["lost"] + count["new"];
    }
    // Keeps the test from passing on stands that are nearly empty, where all the figures would
    // agree trivially.
    EXPECT_GT(standTotal, 300);
    const GDALDatasetUniquePtr grid(GDALDataset::Open((out + "/change_grid.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->GetRasterXSize(), 6);
    EXPECT_STREQ(grid->GetRasterBand(4)->GetDescription(), "kept");
}

TEST(Change, SameFilesForEveryTilingAndNumberOfJobs)
{
    TempDir dir;
    const Dates d = writeDates(dir, 5);
    std::vector<std::string> outs;
    // The first two runs differ only in jobs, the second and third only in tile size, and the last
    // changes both against the first in another mix. A tile of 2048 is larger than the 300-cell
    // side, while 64 and 128 divide the raster.
    for (const auto& [jobs, tileSize] : std::vector<std::pair<int, std::int32_t>>{{1, 2048}, {3, 2048}, {3, 64}, {1, 128}}) {
        ChangeSettings s = quietSettings();
        s.align = true;
        s.run.jobs = jobs;
        s.options.tileSize = tileSize;
        s.options.stands = dir.file("halves.gpkg");
        s.options.grid = 12.0;
        // The name is formed before the vector grows, so the runs write to out0 to out3 and none
        // overwrites another.
        outs.push_back(dir.file("out" + std::to_string(outs.size())));
        runChange(dir.file("old.tif"), dir.file("new.tif"), outs.back(), s, nullptr, nullptr);
    }
    // Every later run is compared with the first, byte for byte. run.json is not among the files
    // compared.
    for (std::size_t k = 1; k < outs.size(); ++k)
        for (const char* file : {"change.gpkg", "change.tif", "change_grid.tif"})
            EXPECT_EQ(testutil::readBytes(outs[0] + "/" + file), testutil::readBytes(outs[k] + "/" + file)) << file << " of run " << k;
}

// One refused pair of dates. The name becomes the test's suffix, so it may hold only letters and
// digits, and the message is a part of the expected failure text, not the whole.
struct BadDates {
    const char* name;
    int epsg;            // of NEW
    double east, north;  // NEW's georeference moved
    bool align;
    const char* message;
};

class ChangeRefuses : public ::testing::TestWithParam<BadDates> {};

TEST_P(ChangeRefuses, WithAMessageAndNothingWritten)
{
    const BadDates& c = GetParam();
    TempDir dir;
    Dates d = twoDates(3);
    d.newRaster.epsg = c.epsg;
    // Assigned from the first date's origin, not added, so the shift twoDates already applied does
    // not add to the case's own.
    d.newRaster.geotransform[0] = d.oldRaster.geotransform[0] + c.east;
    d.newRaster.geotransform[3] = d.oldRaster.geotransform[3] + c.north;
    writeGeoTiff(d.oldRaster, dir.file("old.tif"));
    writeGeoTiff(d.newRaster, dir.file("new.tif"));
    ChangeSettings s = quietSettings();
    s.align = c.align;
    const std::string out = dir.file("out");
    try {
        runChange(dir.file("old.tif"), dir.file("new.tif"), out, s, nullptr, nullptr);
        // Not fatal, so the check for files left behind still runs when no failure was thrown.
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The output directory itself may exist; what must be absent are the results and the two
    // inventories inside it.
    for (const char* file : {"change.gpkg", "change.tif", "run.json", "old", "new"})
        EXPECT_FALSE(std::filesystem::exists(out + "/" + file)) << file;
}

// The last two cases both move the second date by 5 m (4 and 3 m along the axes), once with the
// alignment asked for and once without, and both must end in the same message. The 500 m case lies
// wholly beside the first raster.
INSTANTIATE_TEST_SUITE_P(Change, ChangeRefuses,
                         ::testing::Values(BadDates{"OtherSystem", 32634, SHIFT_EAST, SHIFT_NORTH, true, "another coordinate system"},
                                           BadDates{"NoSystem", 0, SHIFT_EAST, SHIFT_NORTH, true, "none: give both dates"},
                                           BadDates{"NoOverlap", 32633, 500.0, 0.0, true, "does not overlap"},
                                           BadDates{"ShiftBeyondSearch", 32633, 4.0, -3.0, true, "further apart than --max-distance"},
                                           BadDates{"ShiftNotAligned", 32633, 4.0, 3.0, false, "further apart than --max-distance"}),
                         [](const ::testing::TestParamInfo<BadDates>& param) { return param.param.name; });

TEST(Change, TheSameFileTwiceKeepsEveryTreeWithAWarning)
{
    TempDir dir;
    const Dates d = twoDates(3);
    writeGeoTiff(d.oldRaster, dir.file("old.tif"));
    const std::vector<std::string> warnings =
        runChange(dir.file("old.tif"), dir.file("old.tif"), dir.file("out"), quietSettings(), nullptr, nullptr);
    // Fatal, because the next line reads the first element.
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("nothing changed"), std::string::npos) << warnings[0];
    const nlohmann::json run = readRun(dir.file("out"));
    EXPECT_EQ(run["counts"]["kept"], run["counts"]["trees_old"]);
    EXPECT_EQ(run["counts"]["lost"], 0);
    // Exact equality is intended: one file compared with itself must report a shift of zero, not
    // merely a small one.
    EXPECT_EQ(run["alignment"]["shift_m"][0].get<double>(), 0.0);
}

}  // namespace
}  // namespace forest::crownmap::testing
