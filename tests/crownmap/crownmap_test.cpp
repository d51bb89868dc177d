// crownmap against the three programs' own steps, tiles against one tile,
// GIS inputs and outputs, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <span>

#include <gdal_alg.h>
#include <gdal_utils.h>
#include <nlohmann/json.hpp>

#include "core/coordinates.h"
#include "core/failure.h"
#include "core/filters.h"
#include "core/growth.h"
#include "frame/maxima.h"
#include "crownflood/flooding.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/plan.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap_support.h"
#include "test_support.h"
#include "treespot/steps.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Runs the pipeline inside the test's own process, on one job unless told otherwise. Tests about
// exit status and messages start the program through crownmap() instead.
void run(const std::string& input, const std::string& outdir, Options options = {}, int jobs = 1)
{
    runCrownmap(input, outdir, options, RunSettings{jobs, true});
}

// What one treespot batch, then one crownflood and one crowngrow batch on its
// maxima file, compute with the default windows (gauss 3-1).
struct BatchChain {
    std::vector<TMAXIMUM> tops;  // in the maxima list's order
    // The two label rasters differ in type, which is why sameCrownsUpToIds takes two type
    // parameters.
    std::vector<std::int16_t> flood;
    std::vector<std::int32_t> grow;
};

// Builds the reference result by calling the programs' own steps: smooth the heights, detect and
// clean up the maxima, give them map coordinates, then pass the same list to flooding and to
// growing, which both work on the smoothed raster. g is a geotransform in GDAL's order, so g[1] is
// the cell size and g[0] and g[3] are the origin.
BatchChain batchChain(const Raster& heights, std::int32_t nx, std::int32_t ny, const std::array<double, 6>& g)
{
    auto d = std::make_unique<treespot::TreespotData>();
    d->NX = nx;
    d->NY = ny;
    // OBR1 keeps the heights as given and OBR2 the filtered ones; detection gets both through d.
    d->OBR1 = heights;
    d->OBR2 = filterRaster(heights, nx, ny, 0);
    // This and the other figures in this function have to agree with what a default Options leads
    // to, because the tests compare against runs with default options. A changed default needs the
    // same change here.
    treespot::detectLocalMaxima(*d, 6.0);
    treespot::applyCleanup(*d, treespot::computeCleanup(*d, {0.1, 0.2, 0.3}, g[1]));
    computeMapCoordinates(*d, g[1], g[0], g[3]);
    BatchChain c;
    // Only the first POCETLM entries of LMLIST are taken as tops.
    c.tops.assign(d->LMLIST.begin(), d->LMLIST.begin() + d->POCETLM);
    // The maxima reader sorts the list again.
    std::vector<TMAXIMUM> list = c.tops;
    // The sort takes inclusive bounds, so an empty list would give it 0 and -1 and is skipped. It
    // works on a copy, which leaves c.tops in the order of detection.
    if (!list.empty()) QUICKMAXSORT(list.data(), 0, static_cast<int>(list.size()) - 1);
    c.flood = crownflood::floodFromTops(d->OBR2, nx, ny, list.data(), static_cast<std::int32_t>(list.size()), 3.0f, 0.3f);
    GrowthParameters p;
    p.PIXELSIZE = static_cast<float>(g[1]);
    // The growing gets a bare pointer into d->OBR2, so d has to stay alive and its raster
    // unresized until the labels have been taken.
    RegionGrowing grow(nx, ny, d->OBR2.data(), p);
    // The growing reports cells to paint through this callback; the test wants just the labels, so
    // it does nothing.
    const RegionGrowing::Paint none = [](const TKORUNA&, std::uint8_t, std::uint8_t, std::uint8_t) {};
    // The order matters: plant hands over the tops, grow spreads from them, and the labels are
    // read after both.
    grow.plant(list.data(), static_cast<std::int32_t>(list.size()), none);
    grow.grow(none, {});
    c.grow = grow.OBSAZENO();
    return c;
}

// Tops are compared exactly, number by number; crowns only up to their ids, because the batch
// programs and crownmap number the same crowns differently. The heights must be those of the file
// that crownmap read.
void expectSameAsBatches(const Raster& heights, std::int32_t nx, std::int32_t ny, const std::array<double, 6>& g,
                         const std::string& outdir)
{
    const BatchChain batch = batchChain(heights, nx, ny, g);
    std::vector<TMAXIMUM> expected = batch.tops;
    // Tops are expected row by row and within a row from the left, with ids from 1. Tops at (5,2),
    // (9,1) and (3,2) as (column, row) come out as (9,1), (3,2), (5,2) with ids 1, 2, 3.
    std::sort(expected.begin(), expected.end(),
              [](const TMAXIMUM& a, const TMAXIMUM& b) { return a.Y != b.Y ? a.Y < b.Y : a.X < b.X; });
    const std::vector<MapTop> tops = readTops(outdir + "/crowns.gpkg");
    // Has to stop here on a mismatch: the loop indexes expected by the positions of tops.
    ASSERT_EQ(tops.size(), expected.size());
    for (std::size_t i = 0; i < tops.size(); ++i) {
        EXPECT_EQ(tops[i].id, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(tops[i].column, expected[i].X);
        EXPECT_EQ(tops[i].row, expected[i].Y);
        // No tolerance: a float widens to double without loss, so any difference in the arithmetic
        // of the two paths shows.
        EXPECT_EQ(tops[i].height, static_cast<double>(expected[i].REALH));
        EXPECT_EQ(tops[i].smoothed, static_cast<double>(expected[i].FLTH));
        EXPECT_EQ(tops[i].x, expected[i].REALX);
        EXPECT_EQ(tops[i].y, expected[i].REALY);
    }
    // The flood labels are 16-bit here and read as 32-bit from the file; the comparison widens
    // both.
    EXPECT_TRUE(sameCrownsUpToIds(readLabels(outdir + "/crowns_flood.tif"), batch.flood));
    EXPECT_TRUE(sameCrownsUpToIds(readLabels(outdir + "/crowns_grow.tif"), batch.grow));
}

// crownmap finds tops up to the raster's edge, the programs not in the outer
// two cells: a frame of ground keeps the trees away from the edge.
void groundFrame(GisRaster& r, std::int32_t cells)
{
    // With 3 cells and 240 columns, columns 0 to 2 and 237 to 239 become 0, and rows likewise. The
    // raster is changed in place, so this has to come before the file is written and before the
    // reference is computed.
    for (std::int32_t y = 0; y < r.ny; ++y)
        for (std::int32_t x = 0; x < r.nx; ++x)
            if (x < cells || y < cells || x >= r.nx - cells || y >= r.ny - cells)
                r.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(x)] = 0.0f;
}

// Two seeds give two different forests. The second run writes to the same input and output paths,
// so it also replaces an earlier result.
TEST(Crownmap, OneTileGivesTheBatchProgramsTopsAndCrowns)
{
    TempDir dir;
    for (const std::uint32_t seed : {1u, 7u}) {
        GisRaster r = sampleForest(240, seed);
        // Three cells of frame are one more than the two outer cells that the batch programs leave
        // out.
        groundFrame(r, 3);
        writeGeoTiff(r, dir.file("chm.tif"));
        run(dir.file("chm.tif"), dir.file("out"));
        SCOPED_TRACE(seed);
        expectSameAsBatches(r.heights, r.nx, r.ny, r.geotransform, dir.file("out"));
    }
}

// The same comparison on measured heights. The data may be absent on a machine, in which case the
// test is skipped and not failed.
TEST(Crownmap, OneTileGivesTheBatchProgramsResultOnARealRaster)
{
    const std::string chm = std::string(FOREST_SHARED_DATA) + "/pycrown_nz/chm.bin";
    if (!fs::exists(chm)) GTEST_SKIP() << chm << " is absent";
    // Needed here because this test opens a raster before writeGeoTiff has had a chance to
    // register the drivers.
    GDALAllRegister();
    const GDALDatasetUniquePtr ds(GDALDataset::Open(chm.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    GisRaster r;
    r.nx = ds->GetRasterXSize();
    r.ny = ds->GetRasterYSize();
    // The file's own placement is kept, so the map coordinates compared are those of the real
    // raster.
    ds->GetGeoTransform(r.geotransform.data());
    r.heights.resize(static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny));
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, r.nx, r.ny, r.heights.data(), r.nx, r.ny, GDT_Float32, 0, 0), CE_None);
    // The frame is put on the raster in memory, which is then written out anew, so crownmap and
    // the reference start from the same heights.
    groundFrame(r, 3);
    TempDir dir;
    writeGeoTiff(r, dir.file("chm.tif"));
    run(dir.file("chm.tif"), dir.file("out"));
    expectSameAsBatches(r.heights, r.nx, r.ny, r.geotransform, dir.file("out"));
}

// 400 x 400 cells in tiles of 100 make 4 x 4 tiles, against a run with the default tile size. Tops
// must agree exactly. Crowns may differ slightly near tile borders: 0.999 allows at most 100
// differing cells among 100000 labelled ones.
TEST(Crownmap, TilesGiveTheTopsOfOneTileAndNearlyItsCrowns)
{
    TempDir dir;
    const GisRaster r = sampleForest(400, 1);
    writeGeoTiff(r, dir.file("chm.tif"));
    run(dir.file("chm.tif"), dir.file("one"));
    Options tiled;
    tiled.tileSize = 100;
    run(dir.file("chm.tif"), dir.file("tiled"), tiled, 2);
    EXPECT_EQ(readTops(dir.file("one/crowns.gpkg")), readTops(dir.file("tiled/crowns.gpkg")));
    for (const char* method : {"flood", "grow"}) {
        const std::string name = std::string("/crowns_") + method + ".tif";
        // labelAgreement compares the ids themselves, so this also demands that a crown has the
        // same id in both runs.
        const double agreement = labelAgreement(readLabels(dir.file("one") + name), readLabels(dir.file("tiled") + name));
        // Puts the measured share in the test report, so a slow decline shows while the test still
        // passes.
        RecordProperty(std::string(method) + "_agreement", std::to_string(agreement));
        EXPECT_GE(agreement, 0.999) << method;
    }
}

// Compares whole files byte by byte, so even a different order of writing inside the GeoPackage
// would fail. run.json is not among them.
void expectSameOutputs(const std::string& a, const std::string& b)
{
    for (const char* file : {"crowns.gpkg", "crowns_flood.tif", "crowns_grow.tif"})
        EXPECT_EQ(testutil::readBytes(a + "/" + file), testutil::readBytes(b + "/" + file)) << file << " of " << b;
}

// The cell GDAL's own tool finds at a map position.
std::pair<int, int> locate(const std::string& raster, double x, double y)
{
    // to_string writes six decimals, a millionth of a metre here, far finer than the half cell
    // between a centre and its cell's edge.
    const std::string command = "gdallocationinfo -geoloc '" + raster + "' " + std::to_string(x) + " " + std::to_string(y);
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    // A function that returns a value can't use ASSERT, so the failed popen is noted by the EXPECT
    // and then handled by this return.
    if (!pipe) return {-1, -1};
    char line[512];
    // The line looked for reads like "Location: (12P,34L)". Only a line that yields both numbers
    // counts; the tool's other lines are passed over. Without such a line the result stays (-1,
    // -1), which matches no cell.
    int column = -1, row = -1, found = 0;
    while (std::fgets(line, sizeof line, pipe))
        if (std::sscanf(line, " Location: (%dP,%dL)", &column, &row) == 2) ++found;
    // pclose waits for the tool to end and gives its status, so a failed tool is told apart from
    // an unexpected answer.
    EXPECT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(found, 1) << command << " reports no single location";
    return {column, row};
}

// Two projected systems with cells of 0.5 m and 1 m. The first part checks that the system reaches
// each output layer and raster; the second places tops with a tool that shares no code with
// crownmap's own coordinate arithmetic.
TEST(Crownmap, KeepsTheInputsCoordinateSystemAndPlacesTopsOnTheirCells)
{
    struct Case {
        int epsg;
        std::array<double, 6> geotransform;
    };
    for (const Case& c : {Case{32611, {439689.0, 0.5, 0.0, 5526562.5, 0.0, -0.5}},
                          Case{2193, {1802139.11, 1.0, 0.0, 5467490.5, 0.0, -1.0}}}) {
        SCOPED_TRACE(c.epsg);
        TempDir dir;
        GisRaster r = sampleForest(160, 5);
        r.epsg = c.epsg;
        r.geotransform = c.geotransform;
        writeGeoTiff(r, dir.file("chm.tif"));
        run(dir.file("chm.tif"), dir.file("out"));
        OGRSpatialReference expected;
        expected.importFromEPSG(c.epsg);
        // The mapping of data axes to the system's axes can differ between a freshly imported
        // definition and one read from a file, so it is ignored; the question is whether the
        // systems are equivalent. The list ends with a null pointer, as GDAL expects.
        const char* const sameSystem[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT", nullptr};
        for (const char* tif : {"/crowns_flood.tif", "/crowns_grow.tif"}) {
            const GDALDatasetUniquePtr ds(GDALDataset::Open((dir.file("out") + tif).c_str(), GDAL_OF_RASTER));
            ASSERT_TRUE(ds);
            ASSERT_NE(ds->GetSpatialRef(), nullptr);
            EXPECT_TRUE(ds->GetSpatialRef()->IsSame(&expected, sameSystem));
        }
        const GDALDatasetUniquePtr gpkg(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(gpkg);
        for (const char* layer : {"tops", "crowns_flood", "crowns_grow"})
            EXPECT_TRUE(gpkg->GetLayerByName(layer)->GetSpatialRef()->IsSame(&expected, sameSystem)) << layer;
        const auto tops = readTops(dir.file("out/crowns.gpkg"));
        // Three tops at least, so that the first, middle and last are different ones; of 7 tops
        // they are numbers 0, 3 and 6.
        ASSERT_GE(tops.size(), 3u);
        // Tops are listed by row, so these lie near the top, middle and bottom of the raster. A
        // swapped sign or an offset that grows with the row would show in at least one of them.
        for (const MapTop& t : {tops.front(), tops[tops.size() / 2], tops.back()})
            EXPECT_EQ(locate(dir.file("chm.tif"), t.x, t.y), std::make_pair(t.column, t.row));
    }
}

// The reference is a forest whose gap has height 0. Its variants mark the same gap as no data or
// as NaN, or store the heights in 64 bits, and have to give the same tops.
TEST(Crownmap, NoDataNaNAndFloat64AreReadAsGround)
{
    TempDir dir;
    GisRaster ground = sampleForest(200, 9);
    // A gap in the middle of the forest and a strip along its edge.
    std::vector<std::size_t> gap;
    // The gap is columns 81 to 119 in rows 61 to 109, and the rows from 186 on: 39 * 49 + 14 * 200
    // = 4711 cells. Their indices are kept so that the same cells can be changed in each variant.
    for (std::int32_t y = 0; y < ground.ny; ++y)
        for (std::int32_t x = 0; x < ground.nx; ++x)
            if ((x > 80 && x < 120 && y > 60 && y < 110) || y > 185) gap.push_back(static_cast<std::size_t>(y) * static_cast<std::size_t>(ground.nx) + static_cast<std::size_t>(x));
    for (const std::size_t i : gap) ground.heights[i] = 0.0f;
    writeGeoTiff(ground, dir.file("ground.tif"));
    run(dir.file("ground.tif"), dir.file("ground"));

    // Copied after the gap was set to 0, so wide holds the ground raster's heights and differs in
    // the band type alone.
    GisRaster noData = ground, nan = ground, wide = ground;
    noData.hasNoData = true;
    // The same value as GisRaster's default noData, and one that a float holds exactly.
    for (const std::size_t i : gap) noData.heights[i] = -9999.0f;
    // This variant declares no no-data value, so the NaN itself must be recognised.
    for (const std::size_t i : gap) nan.heights[i] = std::numeric_limits<float>::quiet_NaN();
    wide.type = GDT_Float64;
    // Cells of no data are never crown cells; the smoothing lets crowns reach into a gap of height 0.
    const std::vector<std::int32_t> groundFlood = readLabels(dir.file("ground/crowns_flood.tif"));
    // What the no-data variants should give: the ground run's labels with the gap's cells cleared.
    std::vector<std::int32_t> gapless = groundFlood;
    for (const std::size_t i : gap) gapless[i] = 0;
    for (const auto& [name, raster] : {std::pair<const char*, const GisRaster*>{"nodata", &noData}, {"nan", &nan}, {"float64", &wide}}) {
        SCOPED_TRACE(name);
        writeGeoTiff(*raster, dir.file(std::string(name) + ".tif"));
        run(dir.file(std::string(name) + ".tif"), dir.file(name));
        EXPECT_EQ(readTops(dir.file(std::string(name) + "/crowns.gpkg")), readTops(dir.file("ground/crowns.gpkg")));
        const std::vector<std::int32_t> flood = readLabels(dir.file(std::string(name) + "/crowns_flood.tif"));
        // The pointer tells the variants apart: the 64-bit raster has no marked gap, so its crowns
        // may reach into it as in the ground run.
        EXPECT_EQ(flood, raster == &wide ? groundFlood : gapless);
    }
}

// Checks three accounts of a crown against each other: its cells in the label raster, its area_m2
// attribute and the area of its drawn polygon. With cells of 0.4 m, a crown of 50 cells has 50 *
// 0.16 = 8 square metres.
TEST(Crownmap, PolygonAreasAreCellCountsTimesTheCellArea)
{
    TempDir dir;
    writeGeoTiff(sampleForest(200, 4), dir.file("chm.tif"));
    run(dir.file("chm.tif"), dir.file("out"));
    for (const char* method : {"flood", "grow"}) {
        std::map<std::int32_t, std::int64_t> cells;
        for (const std::int32_t l : readLabels(dir.file("out/crowns_") + method + ".tif"))
            if (l != 0) ++cells[l];
        const GDALDatasetUniquePtr ds(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayerByName((std::string("crowns_") + method).c_str());
        // One feature for each id in the raster. A feature with an unknown id would get 0 cells
        // from the map below and fail on its area.
        EXPECT_EQ(layer->GetFeatureCount(), static_cast<GIntBig>(cells.size()));
        for (auto& f : *layer) {
            const std::int32_t id = f->GetFieldAsInteger("id");
            const double area = static_cast<double>(cells[id]) * 0.4 * 0.4;
            // A relative tolerance, so small and large crowns are held to the same precision.
            EXPECT_NEAR(f->GetFieldAsDouble("area_m2"), area, 1e-9 * area);
            const OGRGeometry* g = f->GetGeometryRef();
            // wkbFlatten drops the marks for Z and M, and either polygon type is accepted here.
            const double drawn = wkbFlatten(g->getGeometryType()) == wkbMultiPolygon ? g->toMultiPolygon()->get_Area()
                                                                                      : g->toPolygon()->get_Area();
            // Looser than the attribute's tolerance, because the area is summed from coordinates:
            // near y = 5.5 million a double steps by about 1e-9.
            EXPECT_NEAR(drawn, area, 1e-6 * area) << id;
            const int parts = wkbFlatten(g->getGeometryType()) == wkbMultiPolygon ? g->toMultiPolygon()->getNumGeometries() : 1;
            EXPECT_EQ(f->GetFieldAsInteger("parts"), parts);
        }
    }
}

// The crowns' polygons equal those GDAL's polygonize draws from the whole crown
// raster, also for crowns cut by tile borders (joined from the pieces of
// several tiles) and crowns in pieces that touch only at a corner.
TEST(Crownmap, CrownPolygonsAreThoseOfTheWholeRasterAcrossTileBorders)
{
    TempDir dir;
    writeGeoTiff(sampleForest(300, 6), dir.file("chm.tif"));
    Options o;
    // 300 cells in tiles of 64 make tile columns 0 to 4, the last 44 cells wide. Tiles this small
    // are crossed by many crowns.
    o.tileSize = 64;
    run(dir.file("chm.tif"), dir.file("out"), o, 2);
    const GDALDatasetUniquePtr gpkg(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(gpkg);
    for (const char* method : {"flood", "grow"}) {
        SCOPED_TRACE(method);
        const std::string tif = dir.file("out/crowns_") + method + ".tif";
        std::int32_t nx = 0, ny = 0;
        const std::vector<std::int32_t> labels = readLabels(tif, &nx, &ny);
        std::map<std::int32_t, std::set<std::int32_t>> tiles;  // of each crown's cells
        // Collects the tiles that each crown has cells in. The key is tile row * 16 + tile column,
        // unique while there are at most 16 tile columns: cell x 130, y 70 lies in tile row 1,
        // column 2, key 18.
        for (std::int32_t y = 0; y < ny; ++y)
            for (std::int32_t x = 0; x < nx; ++x)
                if (const std::int32_t l = labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)]; l != 0)
                    tiles[l].insert((y / o.tileSize) * 16 + x / o.tileSize);

        // The whole raster polygonized at once.
        const GDALDatasetUniquePtr raster(GDALDataset::Open(tif.c_str(), GDAL_OF_RASTER));
        // A dataset in memory without raster, to take the polygons.
        const GDALDatasetUniquePtr memory(
            GetGDALDriverManager()->GetDriverByName("Memory")->Create("", 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_TRUE(raster && memory);
        OGRLayer* pieces = memory->CreateLayer("pieces", nullptr, wkbPolygon, nullptr);
        OGRFieldDefn field("id", OFTInteger);
        pieces->CreateField(&field);
        GDALRasterBand* band = raster->GetRasterBand(1);
        // The label band serves as its own mask, so cells of 0 yield no polygon. Without options
        // GDAL joins cells along edges only, so parts that meet at a corner become separate
        // polygons. The 0 is the index of the field that takes the label.
        ASSERT_EQ(GDALPolygonize(band, band, pieces, 0, nullptr, nullptr, nullptr), CE_None);
        std::map<std::int32_t, OGRMultiPolygon> expected;
        // Gathers a crown's separate polygons into one multipolygon; addGeometry copies, so the
        // feature may go.
        for (auto& f : *pieces) expected[f->GetFieldAsInteger(0)].addGeometry(f->GetGeometryRef());

        OGRLayer* layer = gpkg->GetLayerByName((std::string("crowns_") + method).c_str());
        EXPECT_EQ(layer->GetFeatureCount(), static_cast<GIntBig>(expected.size()));
        int cut = 0, cutThrice = 0, cornerTouch = 0;
        for (auto& f : *layer) {
            const std::int32_t id = f->GetFieldAsInteger("id");
            const OGRGeometry* g = f->GetGeometryRef();
            const OGRMultiPolygon& whole = expected[id];
            const int parts = whole.getNumGeometries();
            EXPECT_EQ(f->GetFieldAsInteger("parts"), parts) << id;
            // A crown of one part is expected as a multipolygon too, so the layer holds a single
            // geometry type.
            EXPECT_EQ(wkbFlatten(g->getGeometryType()), wkbMultiPolygon) << id;
            // Equal as sets of points (polygonize starts its rings elsewhere).
            std::unique_ptr<OGRGeometry> difference(g->SymDifference(&whole));
            // The symmetric difference is what lies in one geometry but not in both, so it is
            // empty exactly when they cover the same points.
            EXPECT_TRUE(difference && difference->IsEmpty()) << id;
            // A true comparison adds 1, so these count the crowns that lie in at least two and at
            // least three tiles.
            cut += tiles[id].size() > 1;
            cutThrice += tiles[id].size() > 2;
            // Each pair of parts is looked at once. Parts of one crown that shared an edge would
            // have been one polygon, so a touch here means a corner.
            for (int i = 0; i < parts; ++i)
                for (int j = i + 1; j < parts; ++j) cornerTouch += whole.getGeometryRef(i)->Touches(whole.getGeometryRef(j));
        }
        RecordProperty(std::string(method) + "_cut", cut);
        // Guards the test itself: if a change to the sample forest left no crowns on tile borders,
        // the comparisons above would pass without testing the joining.
        EXPECT_GT(cut, 20);
        EXPECT_GT(cutThrice, 0);
        // Corner contacts are demanded of the grown crowns only.
        if (std::string(method) == "grow") {
            EXPECT_GT(cornerTouch, 0);
        }
    }
}

// The command line as a user runs it: exit status, message and output.
struct Outcome {
    // -1 when the shell did not exit by itself.
    int status;
    std::string message;
    std::string output;
};

// shellPrefix is put before the program in the same shell, so it can set a variable or a limit for
// this one run. The whole command stands in double quotes, so the arguments quote with single
// quotes and must not hold double quotes themselves.
Outcome crownmap(const std::string& arguments, const std::string& shellPrefix = "")
{
    TempDir dir;
    const std::string command = shellPrefix + "'" + std::string(FOREST_BIN_DIR) + "/crownmap' " + arguments + " 2>'" +
                                dir.file("stderr") + "' >'" + dir.file("stdout") + "'";
    const int status = std::system(("sh -c \"" + command + "\"").c_str());
    // Both files are read while building the result, before dir goes out of scope and takes them
    // along.
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::readBytes(dir.file("stderr")),
                   testutil::readBytes(dir.file("stdout"))};
}

// Makes one good result, then runs the program into a row of failures. Each must exit with 1, name
// its cause once, leave the earlier GeoPackage byte for byte as it was, and leave no dot file in
// the output folder.
TEST(Crownmap, FailuresExitWithAClearMessageAndLeaveNoHalfWrittenResult)
{
    TempDir dir;
    const GisRaster forest = sampleForest(200, 2);
    writeGeoTiff(forest, dir.file("chm.tif"));
    GisRaster rotated = forest;
    // The shift of x per row: with a value other than 0 the grid no longer runs along the map's
    // axes.
    rotated.geotransform[2] = 0.1;
    writeGeoTiff(rotated, dir.file("rotated.tif"));
    GisRaster huge = forest;
    // A tree of 20 m becomes 2e38, still a finite float (the limit is about 3.4e38), so the height
    // itself has to be refused and not an infinity.
    for (float& h : huge.heights) h *= 1e37f;
    writeGeoTiff(huge, dir.file("huge.tif"));
    testutil::writeText(dir.file("notes.txt"), "not a raster\n");
    // An earlier good result that a failed run must leave as it was.
    ASSERT_EQ(crownmap("'" + dir.file("chm.tif") + "' '" + dir.file("out") + "' --quiet").status, 0);
    // Compared after each case, so a case that harms the result fails under its own name.
    const std::string before = testutil::readBytes(dir.file("out/crowns.gpkg"));
    // The input as an output, by its path and through links; and in a work
    // folder where the plan or a tile replaces it.
    fs::create_symlink(dir.file("out/crowns_flood.tif"), dir.file("link.tif"));
    // A hard link has a path of its own that resolves to no other, so comparing resolved paths
    // can't find it; the two names share just the file itself.
    fs::create_hard_link(dir.file("out/crowns_grow.tif"), dir.file("hard.tif"));
    fs::create_directories(dir.file("work/tile_000000"));
    fs::copy_file(dir.file("chm.tif"), dir.file("work/plan.json"));
    fs::copy_file(dir.file("chm.tif"), dir.file("work/tile_000000/chm.tif"));

    // prefix is shell text for crownmap(), and mention is a part of the message that the user has
    // to see.
    struct Case {
        const char* name;
        std::string arguments;
        std::string prefix;
        std::string mention;
    };
    const std::string out = " '" + dir.file("out") + "' --quiet";
    // In the full-disk cases SIGXFSZ is ignored because it would otherwise kill the program at the
    // limit. Ignored, which the program inherits from the shell, the write fails with an error
    // that can be reported. 400 blocks are 204800 bytes, between the sizes named below.
    const std::vector<Case> cases = {
        {"missing file", "'" + dir.file("nothing.tif") + "'" + out, "", "does not exist"},
        {"not a raster", "'" + dir.file("notes.txt") + "'" + out, "", "cannot be read as a raster"},
        {"rotated grid", "'" + dir.file("rotated.tif") + "'" + out, "", "rotated"},
        {"band out of range", "'" + dir.file("chm.tif") + "'" + out + " --band 2", "", "no band 2"},
        {"heights beyond any tree", "'" + dir.file("huge.tif") + "'" + out, "", "huge.tif\": its highest cell"},
        {"folder not writable", "'" + dir.file("chm.tif") + "' '" + dir.file("notes.txt") + "/out' --quiet", "",
         "output folder"},
        {"input an output", "'" + dir.file("out/crowns_grow.tif") + "'" + out, "", "crowns_grow.tif\": is the output"},
        {"input an output through a symbolic link", "'" + dir.file("link.tif") + "'" + out, "",
         "link.tif\": is the output " + dir.file("out/crowns_flood.tif") + ", which this run would replace"},
        {"input an output through a hard link", "'" + dir.file("hard.tif") + "'" + out, "", "hard.tif\": is the output"},
        {"input the plan it would be replaced by", "plan '" + dir.file("work/plan.json") + "' '" + dir.file("work") + "'", "",
         "plan.json\": lies in the work folder"},
        {"input in a tile's folder", "plan '" + dir.file("work/tile_000000/chm.tif") + "' '" + dir.file("work") + "'", "",
         "chm.tif\": lies in the work folder"},
        {"output folder a file", "'" + dir.file("chm.tif") + "' '" + dir.file("notes.txt") + "' --quiet", "",
         "notes.txt\": is a file, not a folder"},
        // A file size limit (in blocks of 512 bytes) stands for a full disk:
        // the result's GeoPackage of about 400 kB fails, the tiles' files and
        // the merge parts' of at most 100 kB do not; with 4 kB the tiles' own
        // files fail.
        {"disk full", "'" + dir.file("chm.tif") + "'" + out, "trap '' XFSZ; ulimit -f 400; ", ".gpkg\": cannot be written (is the disk full?)"},
        {"disk full while the tiles are written", "'" + dir.file("chm.tif") + "'" + out, "trap '' XFSZ; ulimit -f 8; ",
         "cannot write the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = crownmap(c.arguments, c.prefix);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.message.find(c.mention), std::string::npos) << o.message;
        // rfind from position 0 tests whether the message begins with the program's name.
        EXPECT_EQ(o.message.rfind("crownmap: ", 0), 0u) << o.message;
        // A message passed up through several layers must not collect the prefix twice.
        EXPECT_EQ(o.message.find("crownmap: crownmap:"), std::string::npos) << o.message;
        EXPECT_EQ(testutil::readBytes(dir.file("out/crowns.gpkg")), before);
        // A name that begins with a dot counts as a leftover of the failed run.
        for (const auto& entry : fs::directory_iterator(dir.file("out")))
            EXPECT_EQ(entry.path().filename().string().front() == '.', false) << entry.path();
    }
}

// The command line names each choice once and counts bands from 1.
TEST(Crownmap, TheCommandLineListsEachChoiceOnceAndCountsBandsFromOne)
{
    // Help is a success and goes to stdout, while refusals are looked for in stderr.
    const Outcome help = crownmap("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("{flood,grow | flood | grow | none}"), std::string::npos) << help.output;
    // The test makes no chm.tif: the band number has to be refused on the command line alone,
    // before the input is opened.
    const Outcome band = crownmap("chm.tif out --band 0");
    EXPECT_EQ(band.status, 1);
    EXPECT_NE(band.message.find("--band: is 0, not a whole number from 1 up"), std::string::npos) << band.message;
}

// A diameter model is two finite numbers, A above 0 and B from 0 up; anything
// else is refused before a cell is read.
TEST(Crownmap, ABadDiameterModelIsRefused)
{
    EXPECT_NE(crownmap("--help").output.find("--dbh-model A,B"), std::string::npos);
    // Each model with a part of its message. The mentions end in ", not", so the whole printed
    // number is matched. "1,5,0,7" is the pair 1.5 and 0.7 written with decimal commas, which
    // splits into four parts. -0.1 shows as the 17 digits of its double.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "two numbers A,B"},          {"1,2,3", "two numbers A,B"},      {"a,b", "two numbers A,B"},
        {"0,0.5", "A is 0, not"},          {"-1.5,0.5", "A is -1.5, not"},    {"nan,0.5", "A is nan, not"},
        {"inf,0.5", "A is inf, not"},      {"1.5,-0.1", "B is -0.10000000000000001, not"},
        {"1.5,inf", "B is inf, not"},      {"1,5,0,7", "two numbers A,B"},
    };
    TempDir dir;
    writeGeoTiff(sampleForest(64, 1), dir.file("chm.tif"));
    for (const auto& [model, mention] : cases) {
        SCOPED_TRACE(model);
        const Outcome o = crownmap("'" + dir.file("chm.tif") + "' '" + dir.file("out") + "' --dbh-model '" + model + "'");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.message.find("--dbh-model: "), std::string::npos) << o.message;
        EXPECT_NE(o.message.find(mention), std::string::npos) << o.message;
        // The refusal has to come before the output folder is made.
        EXPECT_FALSE(fs::exists(dir.file("out")));
    }
    // A plan read from a file does not pass through the command line, so reading the options has
    // to check the model too.
    nlohmann::json plan = toJson(Options{});
    plan["dbh_model"] = {1.0, -1.0};
    EXPECT_THROW(optionsFromJson(plan), Failure);
}

// Area in square metres of each flood crown by id. A file that can't be opened gives an empty map
// and no exception, so callers compare sizes before they look up ids.
std::map<std::int32_t, double> crownAreas(const std::string& gpkg)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    std::map<std::int32_t, double> areas;
    if (!ds) return areas;
    for (auto& f : *ds->GetLayerByName("crowns_flood")) areas[f->GetFieldAsInteger("id")] = f->GetFieldAsDouble("area_m2");
    return areas;
}

// Heights and distances are metres whatever the input's units: a centimetre
// raster with a scale gives the metre raster's result bit for bit, the same
// forest in US feet the same tops and areas within rounding; degrees are
// refused, and doubtful inputs run with a warning.
TEST(Crownmap, UnitsBecomeMetresAndDoubtfulInputsAreNamed)
{
    TempDir dir;
    GisRaster metres = sampleForest(200, 3);
    GisRaster centimetres = metres;
    centimetres.type = GDT_UInt16;
    centimetres.scale = 0.01;
    // Rounds to whole centimetres and derives the metre heights from them in the same way as a
    // scaled band is read, in double and then to float. 12.3456 m becomes 1235 and then 12.35.
    // Without this the two rasters would differ by the rounding and could not give equal bits.
    for (std::size_t i = 0; i < metres.heights.size(); ++i) {
        centimetres.heights[i] = std::nearbyint(metres.heights[i] * 100.0f);
        metres.heights[i] = static_cast<float>(static_cast<double>(centimetres.heights[i]) * 0.01);
    }
    // The US survey foot is defined as 1200/3937 m, about 0.3048006 m.
    constexpr double US_FOOT = 1200.0 / 3937.0;
    GisRaster feet = metres;
    feet.epsg = 2243;  // NAD83 / Idaho West (ftUS)
    // The same cells in feet: 0.4 m is about 1.31233 feet. The heights are converted below as
    // well, 12.35 m to about 40.518 feet.
    feet.geotransform = {2000000.0, 0.4 / US_FOOT, 0.0, 1500000.0, 0.0, -0.4 / US_FOOT};
    for (float& h : feet.heights) h = static_cast<float>(static_cast<double>(h) / US_FOOT);
    GisRaster degrees = metres;
    degrees.epsg = 4326;
    // About half a metre from north to south, a believable cell for a forest raster, so the
    // refusal has to come from the coordinate system and not from the size.
    degrees.geotransform = {15.0, 5e-6, 0.0, 49.0, 0.0, -5e-6};
    GisRaster bands = metres;
    bands.bands = 3;
    GisRaster empty = metres;
    // Each cell is NaN, with no no-data value declared.
    std::fill(empty.heights.begin(), empty.heights.end(), std::numeric_limits<float>::quiet_NaN());
    GisRaster unplaced = metres;
    unplaced.epsg = 0;
    GisRaster typed = centimetres;  // the unit in the band's unit type, no scale
    typed.type = GDT_Float32;
    typed.scale = 1.0;
    typed.unitType = "cm";
    GisRaster untyped = metres;
    untyped.unitType = "elevation";

    writeGeoTiff(metres, dir.file("metres.tif"));
    // The message must be empty: a plain metre raster gives no warning. This result is what the
    // variants are compared with.
    ASSERT_EQ(crownmap("'" + dir.file("metres.tif") + "' '" + dir.file("metres") + "' --quiet").message, "");
    const std::vector<MapTop> expected = readTops(dir.file("metres/crowns.gpkg"));
    // Enough tops for the comparisons below to mean something.
    ASSERT_GT(expected.size(), 50u);

    // same: equal tops and label rasters; nearlySame: equal cells, with figures within rounding;
    // refused: exit status 1 and no result.
    enum class Result { same, nearlySame, refused };
    struct Case {
        const char* name;
        const GisRaster* raster;
        Result result;
        std::string mention;  // in the warning or the failure, "" for no message
    };
    const std::vector<Case> cases = {
        {"UInt16 centimetres with a scale of 0.01", &centimetres, Result::same, ""},
        {"Float32 centimetres by the unit type", &typed, Result::same, ""},
        {"US feet", &feet, Result::nearlySame, ""},
        {"degrees", &degrees, Result::refused, "has a geographic coordinate system (cells in degrees)"},
        {"three bands", &bands, Result::same, "has 3 bands; band 1 is read as the heights"},
        {"no valid cell", &empty, Result::same, "has no valid cell"},
        {"no coordinate system", &unplaced, Result::same, "has no coordinate system"},
        {"a unit type that is no length", &untyped, Result::same,
         "band 1 gives its unit as \"elevation\", which is no length; the heights are taken in metre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file(std::string(c.name) + ".tif"), out = dir.file(c.name);
        writeGeoTiff(*c.raster, input);
        const Outcome o = crownmap("'" + input + "' '" + out + "' --quiet");
        // A warning does not change the exit status: a doubtful input still succeeds.
        EXPECT_EQ(o.status, c.result == Result::refused ? 1 : 0);
        if (c.mention.empty())
            EXPECT_EQ(o.message, "");
        else
            EXPECT_NE(o.message.find("\"" + input + "\": " + c.mention), std::string::npos) << o.message;
        // The refusal offers a command to reproject. The raster lies at 15 degrees east, and (15 +
        // 180) / 6 = 32.5 puts it in UTM zone 33, hence EPSG:32633.
        if (c.result == Result::refused) {
            EXPECT_NE(o.message.find("gdalwarp -t_srs EPSG:32633 '" + input + "'"), std::string::npos) << o.message;
            EXPECT_FALSE(fs::exists(out + "/crowns.gpkg"));
            continue;
        }
        const std::vector<MapTop> tops = readTops(out + "/crowns.gpkg");
        // A raster without a valid cell succeeds with an empty tops layer, so it can't be compared
        // with the metre result.
        if (c.raster == &empty) {
            EXPECT_TRUE(tops.empty());
            continue;
        }
        const auto run = nlohmann::json::parse(testutil::readBytes(out + "/run.json"));
        if (c.result == Result::same) {
            EXPECT_EQ(tops, expected);
            EXPECT_EQ(readLabels(out + "/crowns_flood.tif"), readLabels(dir.file("metres/crowns_flood.tif")));
            EXPECT_EQ(readLabels(out + "/crowns_grow.tif"), readLabels(dir.file("metres/crowns_grow.tif")));
            // The record holds the band's own scale: 0.01 for the UInt16 raster, and 1 for the one
            // whose centimetres come from its unit type.
            EXPECT_EQ(run["units"]["scale"], c.raster->scale);
            continue;
        }
        // Feet: the same cells, heights and lengths in metres within rounding,
        // coordinates in feet.
        EXPECT_EQ(run["units"]["map_unit"], "US survey foot");
        EXPECT_EQ(run["units"]["height_unit_from"], "coordinate system");
        ASSERT_EQ(tops.size(), expected.size());
        for (std::size_t i = 0; i < tops.size(); ++i) {
            // The same tops in the same order; the steps within the loop rely on equal counts.
            EXPECT_EQ(std::pair(tops[i].column, tops[i].row), std::pair(expected[i].column, expected[i].row));
            // The heights went through feet as floats. Near 40 feet a float steps by about 4e-6
            // feet, so an exact match can't be asked for.
            EXPECT_NEAR(tops[i].height, expected[i].height, 1e-5);
            EXPECT_NEAR(tops[i].smoothed, expected[i].smoothed, 1e-5);
            EXPECT_NEAR(tops[i].diameter, expected[i].diameter, 1e-9);
            // A top stands at the centre of its cell, hence + 0.5, and its coordinates stay in the
            // map's feet: column 10 is at 2000000 + 10.5 * 1.31233, about 2000013.78.
            EXPECT_NEAR(tops[i].x, feet.geotransform[0] + (tops[i].column + 0.5) * feet.geotransform[1], 1e-6);
        }
        const std::map<std::int32_t, double> areas = crownAreas(out + "/crowns.gpkg");
        const std::map<std::int32_t, double> metreAreas = crownAreas(dir.file("metres/crowns.gpkg"));
        // The sizes first, because at() below throws for an id that is absent.
        ASSERT_EQ(areas.size(), metreAreas.size());
        for (const auto& [id, area] : metreAreas) EXPECT_NEAR(areas.at(id), area, 1e-9 * area) << id;
    }
}

// A rerun replaces what described the earlier result: statistics and
// overviews a GIS left beside the crown rasters, and the raster of a method
// not run again.
TEST(Crownmap, ARerunRemovesWhatDescribedTheEarlierResult)
{
    TempDir dir;
    writeGeoTiff(sampleForest(120, 2), dir.file("chm.tif"));
    run(dir.file("chm.tif"), dir.file("out"));
    // Side files as GDAL or a GIS would leave them, including one for the grow raster that the
    // second run does not write.
    const std::vector<std::string> stale = {"crowns_flood.tif.aux.xml", "crowns_flood.tif.ovr", "crowns_grow.tif.aux.xml",
                                            "crowns.gpkg.aux.xml"};
    for (const std::string& name : stale) testutil::writeText(dir.file("out/" + name), "<PAMDataset></PAMDataset>\n");
    Options flood;
    // The second run floods only, so the grow raster of the first has no successor and would pass
    // for part of the new result if it stayed.
    flood.crowns = "flood";
    run(dir.file("chm.tif"), dir.file("out"), flood);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir.file("out/" + name))) << name;
    EXPECT_FALSE(fs::exists(dir.file("out/crowns_grow.tif")));
    EXPECT_TRUE(fs::exists(dir.file("out/crowns_flood.tif")));
}

// A decimal comma, as Czech settings write numbers, is said to be one.
TEST(Crownmap, DecimalCommaInAnOption)
{
    // The locale is fixed for this one command so that the shell's own settings don't decide the
    // outcome. With a decimal point in force, a plain number reader would take 6 and stop at the
    // comma.
    const Outcome o = crownmap("chm.tif out --min-height 6,5", "LC_ALL=C.UTF-8 ");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.message.find("--min-height: takes a number with a decimal point (6.5), not a comma: 6,5"), std::string::npos)
        << o.message;
}

// The same bytes for every number of jobs and for the run split into plan,
// tiles (in any order) and merge; the same rasters and features for every
// tile size.
TEST(Crownmap, OutputsDoNotDependOnJobsOrOnASplitRun)
{
    TempDir dir;
    writeGeoTiff(sampleForest(300, 6), dir.file("chm.tif"));
    Options o;
    // 300 cells in tiles of 128 make 3 x 3 tiles, the last row and column 44 cells wide.
    o.tileSize = 128;
    o.dbhModel = DbhModel{1.2, 0.7};  // every figure of the tree list
    run(dir.file("chm.tif"), dir.file("one"), o, 1);
    run(dir.file("chm.tif"), dir.file("two"), o, 2);
    expectSameOutputs(dir.file("one"), dir.file("two"));
    // One tile, 5 x 5 tiles and 3 x 3 tiles. The rasters are held to equal bytes, the GeoPackage
    // to equal contents.
    for (const std::int32_t side : {300, 64, 100}) {
        Options sized = o;
        sized.tileSize = side;
        const std::string out = dir.file("side" + std::to_string(side));
        run(dir.file("chm.tif"), out, sized, 2);
        expectSameFeatures(dir.file("one/crowns.gpkg"), out + "/crowns.gpkg");
        for (const char* file : {"crowns_flood.tif", "crowns_grow.tif"})
            EXPECT_TRUE(testutil::readBytes(dir.file("one/") + file) == testutil::readBytes(out + "/" + file)) << file << " of " << out;
    }

    const Plan plan = makePlan(dir.file("chm.tif"), o);
    writePlan(plan, dir.file("work"));
    // The same plan made twice has to give the same bytes, so nothing that changes between runs,
    // such as the time, may enter plan.json.
    writePlan(makePlan(dir.file("chm.tif"), o), dir.file("again"));
    EXPECT_EQ(testutil::readBytes(dir.file("work/plan.json")), testutil::readBytes(dir.file("again/plan.json")));
    // All nine tiles are open, so the merge below has to refuse.
    EXPECT_EQ(incompleteTiles(plan, dir.file("work")).size(), 9u);
    EXPECT_THROW(mergeTiles(dir.file("work"), dir.file("split"), {}, nullptr, nullptr), Failure);
    // Runs backwards so that a tile can't depend on one before it. runTile returns true when it
    // did the work and false when the tile was already complete.
    for (std::int32_t i = plan.tileCount() - 1; i >= 0; --i) EXPECT_TRUE(runTile(plan, i, dir.file("work")));
    EXPECT_FALSE(runTile(plan, 0, dir.file("work")));  // already complete
    EXPECT_TRUE(incompleteTiles(plan, dir.file("work")).empty());
    mergeTiles(dir.file("work"), dir.file("split"), {}, nullptr, nullptr);
    expectSameOutputs(dir.file("one"), dir.file("split"));

    // Merge parts of any rows, written apart (their crowns drawn on one to
    // four threads) and joined by the merge, which writes those missing a
    // row each.
    const std::string parts = dir.file("work/merge");
    // The names of the merge folder's entries. A part is named by its first tile row and the row
    // after its last.
    const auto partsThere = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(parts)) names.insert(entry.path().filename().string());
        return names;
    };
    // The merge above found no parts, so it wrote one for each of the three tile rows.
    EXPECT_EQ(partsThere(), (std::set<std::string>{"rows_000000_000001", "rows_000001_000002", "rows_000002_000003"}));
    // Ranges without their end: {1, 2} is row 1 alone and leaves rows 0 and 2 to the merge, while
    // {0, 3} leaves nothing.
    const std::vector<std::vector<RowRange>> layouts{{{1, 2}}, {{0, 2}, {2, 3}}, {{2, 3}}, {{0, 3}}};
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        // Each layout starts without parts, or those of the one before would be joined.
        fs::remove_all(parts);
        for (const RowRange rows : layouts[k]) {
            EXPECT_TRUE(writeMergePart(plan, dir.file("work"), rows, static_cast<int>(k) + 1));
            EXPECT_FALSE(writeMergePart(plan, dir.file("work"), rows));  // already complete
        }
        // Asked before the merge, which adds the missing parts to the folder.
        EXPECT_EQ(completeMergeParts(plan, dir.file("work")), layouts[k]);
        const std::string out = dir.file("parts" + std::to_string(k));
        mergeTiles(dir.file("work"), out, {0.0, 2, {}}, nullptr, nullptr);
        expectSameOutputs(dir.file("one"), out);
    }
    // The last layout covered all the rows in one part, so the merge had nothing to add.
    EXPECT_EQ(partsThere(), (std::set<std::string>{"rows_000000_000003"}));
    // A part of another plan in a part's place is replaced, never joined.
    Options other = o;
    // A different least height makes a different plan with the same tile grid, so its parts carry
    // the same names.
    other.minHeight = 9.0;
    const Plan otherPlan = makePlan(dir.file("chm.tif"), other);
    writePlan(otherPlan, dir.file("other"));
    for (std::int32_t i = 0; i < otherPlan.tileCount(); ++i) runTile(otherPlan, i, dir.file("other"));
    ASSERT_TRUE(writeMergePart(otherPlan, dir.file("other"), {0, 1}));
    // Copies the files directly inside the folder. By its name this part would serve for row 0 of
    // the first plan.
    fs::copy(dir.file("other/merge/rows_000000_000001"), parts + "/rows_000000_000001");
    // The foreign part isn't listed, so a part is judged by what it holds and not by its name.
    EXPECT_EQ(completeMergeParts(plan, dir.file("work")), (std::vector<RowRange>{{0, 3}}));
    // With the valid part gone, row 0 has just the foreign part in its place, and the merge has to
    // write it anew along with rows 1 and 2.
    fs::remove_all(parts + "/rows_000000_000003");
    mergeTiles(dir.file("work"), dir.file("stale"), {}, nullptr, nullptr);
    expectSameOutputs(dir.file("one"), dir.file("stale"));
    EXPECT_EQ(completeMergeParts(plan, dir.file("work")), (std::vector<RowRange>{{0, 1}, {1, 2}, {2, 3}}));

    // A part from the command line; rows outside the plan are refused.
    const Outcome part = crownmap("merge '" + dir.file("work") + "' '" + dir.file("none") + "' --rows 1:3");
    EXPECT_EQ(part.status, 0) << part.message;
    EXPECT_NE(part.message.find("merge part of tile rows 1:3 done"), std::string::npos) << part.message;
    // Writing a part alone must not create the output folder.
    EXPECT_FALSE(fs::exists(dir.file("none")));
    // Reversed, empty, past the last row, negative, without a colon, not numbers, and with text
    // after the number. The message has to repeat the argument and give the range allowed, 0:3.
    for (const char* rows : {"3:1", "1:1", "0:4", "-1:2", "1", "a:b", "0:2x"}) {
        const Outcome bad = crownmap("merge '" + dir.file("work") + "' '" + dir.file("none") + "' --rows '" + rows + "'");
        EXPECT_EQ(bad.status, 1) << rows;
        EXPECT_NE(bad.message.find("crownmap: --rows " + std::string(rows) + ": "), std::string::npos) << bad.message;
        EXPECT_NE(bad.message.find("0:3"), std::string::npos) << bad.message;
    }

    // A changed input is refused by the tiles and the merge.
    fs::last_write_time(dir.file("chm.tif"), fs::last_write_time(dir.file("chm.tif")) + std::chrono::seconds(5));
    // Just the input's modification time has moved, by 5 seconds. Tile 3 loses its folder because
    // a complete tile needs no work; now it has to be computed from the changed input.
    fs::remove_all(tileFolder(dir.file("work"), 3));
    EXPECT_THROW(runTile(plan, 3, dir.file("work")), Failure);
    const Outcome merge = crownmap("merge '" + dir.file("work") + "' '" + dir.file("split2") + "' --quiet");
    EXPECT_EQ(merge.status, 1);
    // The merge names the tile that is not complete, so the user knows which one to run again.
    EXPECT_NE(merge.message.find("not complete: 3"), std::string::npos) << merge.message;
    const Outcome changed = crownmap("tile '" + dir.file("work") + "' 3");
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.message.find("changed since the plan"), std::string::npos) << changed.message;
}

// A damaged merge part fails the join, one job or two (its reader on a
// thread of its own), naming the part's file; no result is published.
TEST(Crownmap, ADamagedMergePartFailsTheJoinNamingIt)
{
    TempDir dir;
    writeGeoTiff(sampleForest(200, 3), dir.file("chm.tif"));
    Options o;
    // 200 cells in tiles of 64 make 4 tile rows, which the two parts below share as rows 0 to 1
    // and 2 to 3.
    o.tileSize = 64;
    o.crowns = "flood";
    const Plan plan = makePlan(dir.file("chm.tif"), o);
    writePlan(plan, dir.file("work"));
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) runTile(plan, i, dir.file("work"));
    ASSERT_TRUE(writeMergePart(plan, dir.file("work"), {0, 2}));
    ASSERT_TRUE(writeMergePart(plan, dir.file("work"), {2, plan.tilesY}));
    // With 4 tile rows this is work/merge/rows_000002_000004/crowns_flood.rows, the second part's
    // rows.
    char name[64];
    std::snprintf(name, sizeof name, "work/merge/rows_000002_%06d/crowns_flood.rows", plan.tilesY);
    const std::string damaged = dir.file(name);
    const std::string whole = testutil::readBytes(damaged);
    // Makes sure that the half left by the first case and the offsets overwritten below lie well
    // within the file.
    ASSERT_GT(whole.size(), 200u) << damaged;
    // The bytes a file of rows must not hold, each with what the join says.
    const auto with = [&](std::size_t at, const std::string& bytes) { return whole.substr(0, at) + bytes + whole.substr(at + bytes.size()); };
    // One case cuts the file short, one adds a byte, and the others overwrite bytes at a fixed
    // place. Those offsets follow the layout of the rows file, so a change to that layout needs
    // new ones here.
    const struct {
        std::string bytes, says;
    } cases[] = {
        {whole.substr(0, whole.size() / 2), "it ends early"},
        {whole + "x", "bytes after its end"},
        {with(0, "crownmap rowz"), "not a file of a merge part's rows"},
        {with(20, std::string(1, '\x07')), "a row that is none"},
        {with(21, std::string(1, '\x09')), "a value of no known type"},
        {with(22, std::string(8, '\x7f')), "id is out of order"},
    };
    // Each case is built from the whole file, so damage doesn't add up from one case to the next.
    for (const auto& c : cases)
        for (const int jobs : {1, 2}) {
            SCOPED_TRACE(c.says + " with " + std::to_string(jobs) + " jobs");
            {
                // The block closes the stream, which puts the bytes on disk before the merge reads
                // them.
                std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
                out << c.bytes;
            }
            const std::string out = dir.file("out" + std::to_string(jobs));
            // Just a Failure is caught. Another kind of exception ends the test as an error, so
            // the reader's thread has to hand its failure over in that form.
            try {
                mergeTiles(dir.file("work"), out, {0.0, jobs, {}}, nullptr, nullptr);
                ADD_FAILURE() << "merged";
            } catch (const Failure& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(damaged), std::string::npos) << message;
                EXPECT_NE(message.find(c.says), std::string::npos) << message;
            }
            // The two output folders are used again for each case; that works because no case may
            // publish a result.
            EXPECT_FALSE(fs::exists(out + "/crowns.gpkg"));
            EXPECT_FALSE(fs::exists(out + "/run.json"));
        }
}

// Without a tile size given, every job gets at least four tiles where the
// raster has room for them (tiles of at least four buffers), the tiles of a
// job fit its share of the memory, and the last wave is balanced; the
// default stays the largest tile.
TEST(Crownmap, TheDefaultTileSizeGivesEveryJobFourTilesWhereThereIsRoom)
{
    // buffer is in cells. Where bytesPerCell stays 0, the expected size follows from the tile
    // counts and the buffer alone.
    struct Case {
        std::int32_t nx, ny;
        int jobs;
        std::int32_t buffer, expected;
        std::int64_t bytesPerCell = 0;
    };
    // 1836 x 2000 cells for 2 jobs ask for 8 tiles: sides of 1024 give 2 x 2 = 4, sides of 768
    // give 3 x 3 = 9. A buffer of 300 allows no side under 4 * 300 = 1200, hence 1280. For memory,
    // a tile counts with its buffer on both sides: (2048 + 2 * 129) squared times 108 bytes is
    // about 574 MB.
    const std::vector<Case> cases = {
        {1836, 2000, 2, 129, 768},   // 9 tiles
        {1836, 2000, 1, 129, 1792},  // 4 tiles
        {10000, 10000, 4, 129, 2048},
        {3000, 3000, 4, 129, 768},   // 16 tiles
        {3000, 3000, 4, 300, 1280},  // 9 tiles: no room for 16
        {5000, 300, 2, 129, 768},    // 7 tiles in one row
        {746, 658, 2, 129, 768},     // one tile
        {5000, 300, 2, 30, 512},     // 10 tiles of a smaller buffer
        {8000, 8000, 8, 129, 1280},  // 49 tiles: 36 of 1536 would leave most jobs idle in the last wave
        {8000, 8000, 1, 129, 2048, 108},    // both crown methods: 574 MB, within one job's share
        {8000, 8000, 8, 129, 1024, 108},    // 64 tiles of 164 MB each
        {16000, 16000, 8, 129, 1024, 108},  // 256 tiles, where 2048 gives enough but 574 MB each
        {8000, 8000, 8, 129, 768, 100000},  // no tile fits: the smallest
    };
    // 2048 is the largest side allowed; none of the expected sizes exceeds it.
    for (const Case& c : cases)
        EXPECT_EQ(automaticTileSize(c.nx, c.ny, c.jobs, 2048, c.buffer, c.bytesPerCell), c.expected)
            << c.nx << " x " << c.ny << ", " << c.jobs << " jobs, buffer " << c.buffer;

    // Bare ground (quick to run) of 1600 x 1600 cells: 9 tiles for 2 jobs.
    TempDir dir;
    // Sides of 1024 would give 2 x 2 = 4 tiles, fewer than the 8 that two jobs ask for; 768 gives
    // 3 x 3 = 9.
    GisRaster ground;
    ground.nx = ground.ny = 1600;
    ground.heights.assign(1600 * 1600, 1.0f);
    writeGeoTiff(ground, dir.file("chm.tif"));
    runCrownmap(dir.file("chm.tif"), dir.file("out"), Options{}, RunSettings{2, true, true});
    // Searched as text, so the spacing after the colon matters as well as the names and values.
    const std::string runJson = testutil::readBytes(dir.file("out/run.json"));
    EXPECT_NE(runJson.find("\"tile_size\": 768"), std::string::npos) << runJson;
    EXPECT_NE(runJson.find("\"tiles\": 9"), std::string::npos) << runJson;
}

// A tile tells its progress as it goes, so that a run of one tile shows it.
TEST(Crownmap, ATileTellsItsProgressAsItGoes)
{
    TempDir dir;
    writeGeoTiff(sampleForest(300, 2), dir.file("chm.tif"));
    const Plan plan = makePlan(dir.file("chm.tif"), Options{});
    // The progress checks below are about a single tile, so the raster has to fit in one under the
    // default options.
    ASSERT_EQ(plan.tileCount(), 1);
    std::vector<double> told;
    // Calls the computation directly, without files for the tile, and notes each fraction it
    // reports.
    computeTile(plan, 0, [&told](double fraction) { told.push_back(fraction); });
    ASSERT_FALSE(told.empty());
    // Fractions may repeat but not fall, or a progress display would run backwards.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_GT(told.front(), 0.0);
    EXPECT_EQ(told.back(), 1.0);
    // The set drops repeats, so the count below is of different values. More than ten between 0.2
    // and 1 means the tile reports during its long steps and not just at their ends.
    const std::set<double> within(told.begin(), told.end());
    EXPECT_GT(std::count_if(within.begin(), within.end(), [](double f) { return f > 0.2 && f < 1.0; }), 10);
}

// The plan's highest cell, which bounds the tiles' buffers, is the same for
// every number of reading threads, wherever in the raster it lies.
TEST(Crownmap, ThePlanFindsTheHighestCellWithAnyNumberOfReaders)
{
    TempDir dir;
    GisRaster r;
    r.nx = 2048;  // stripes of 512 rows
    r.ny = 1200;
    r.heights.assign(static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny), 1.0f);
    // 1200 rows in stripes of 512 are rows 0 to 511, 512 to 1023 and 1024 to 1199. The three
    // places lie in the last, the middle and the first stripe, two of them in corners of the
    // raster.
    for (const auto& [x, y] : {std::pair{5, 1199}, std::pair{2047, 600}, std::pair{0, 0}}) {
        // 40.5 is exact in float and double, so the comparison below can be exact.
        r.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(x)] = 40.5f;
        writeGeoTiff(r, dir.file("chm.tif"));
        // 8 readers are more than the 3 stripes, so some have nothing to read.
        for (const int readers : {1, 2, 3, 8})
            EXPECT_EQ(makePlan(dir.file("chm.tif"), Options{}, readers).maximumHeight, 40.5) << readers << " readers";
        // Puts the cell back, so that each round has a single high cell and an earlier one can't
        // hide a miss.
        r.heights[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(x)] = 1.0f;
    }
}

// A plan over a VRT notices a raster replaced behind the VRT (the VRT itself
// unchanged), and not a statistics side file that GDAL writes beside it.
TEST(Crownmap, APlanOverAVrtRefusesARasterChangedBehindIt)
{
    TempDir dir;
    writeGeoTiff(sampleForest(200, 6), dir.file("piece.tif"));
    const std::string vrt = dir.file("chm.vrt");
    const std::string piece = dir.file("piece.tif");
    const char* sources[] = {piece.c_str()};
    int usageError = 0;
    // The VRT holds no heights itself and points to piece.tif.
    GDALDatasetH built = GDALBuildVRT(vrt.c_str(), 1, nullptr, sources, nullptr, &usageError);
    ASSERT_NE(built, nullptr);
    // Closing writes the VRT to disk, so it has to come before the plan reads it.
    GDALClose(built);

    Options o;
    // 200 cells in tiles of 128 make 2 x 2 tiles, numbers 0 to 3.
    o.tileSize = 128;
    o.crowns = "flood";
    const Plan plan = makePlan(vrt, o);
    // The fingerprint names the raster behind the VRT, which is how a change there can be noticed.
    EXPECT_NE(plan.fingerprint.find("piece.tif"), std::string::npos) << plan.fingerprint;
    writePlan(plan, dir.file("work"));
    EXPECT_TRUE(runTile(plan, 0, dir.file("work")));
    // The stream is a temporary that closes at the end of the statement, so the side file is in
    // place before tile 1 runs.
    std::ofstream(dir.file("piece.tif.aux.xml")) << "<PAMDataset></PAMDataset>\n";
    EXPECT_TRUE(runTile(plan, 1, dir.file("work")));

    EXPECT_TRUE(runTile(plan, 2, dir.file("work")));
    EXPECT_TRUE(runTile(plan, 3, dir.file("work")));

    // The piece gets a new modification time; the VRT's own file is left alone.
    fs::last_write_time(dir.file("piece.tif"), fs::last_write_time(dir.file("piece.tif")) + std::chrono::seconds(5));
    // True only for a Failure with this message. A step that succeeds, or fails for another
    // reason, gives false.
    const auto refused = [](const std::function<void()>& step) {
        try {
            step();
        } catch (const Failure& e) {
            return std::string(e.what()).find("changed since the plan") != std::string::npos;
        }
        return false;
    };
    // The four tiles are complete, so the merge could go ahead; it has to check the input all the
    // same.
    EXPECT_TRUE(refused([&] { mergeTiles(dir.file("work"), dir.file("out"), {}, nullptr, nullptr); }));
    EXPECT_FALSE(fs::exists(dir.file("out/crowns.gpkg")));
    // Without its folder tile 3 must be computed again, which brings it to the changed input.
    fs::remove_all(tileFolder(dir.file("work"), 3));
    EXPECT_TRUE(refused([&] { runTile(plan, 3, dir.file("work")); }));
}

}  // namespace
}  // namespace forest::crownmap::testing
