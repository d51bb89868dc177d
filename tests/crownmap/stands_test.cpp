// Stands, grid and area of interest: hand-computed figures, figures against a
// literal computation from the outputs, the same files for every tiling, and
// the inputs refused.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/plan.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/inventory/cell_counts.h"
#include "crownmap/inventory/stands_and_grid.h"
#include "crownmap/inventory/tree_list.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap_support.h"
#include "reference/stand_figures.h"
#include "reference/tree_figures.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;
using Values = std::vector<std::optional<double>>;

// One feature to write. The code differs from the feature id the file assigns (code 7 can be
// feature 1), so a test can tell which of them ended up as a stand's id.
struct Polygon {
    std::int64_t code;
    std::string name;
    std::string wkt;  // any geometry
};

// A vector file of the polygons with fields code (integer) and name (text).
void writePolygons(const std::string& path, const std::vector<Polygon>& polygons, int epsg = 32633,
                   const char* driverName = "GPKG")
{
    // Drivers have to be registered before GetDriverByName can find any; repeating the call does
    // no harm.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    // A fatal assertion in a helper returns from the helper only. The calling test runs on, so a
    // fixture that could not be written shows up again in later checks.
    ASSERT_TRUE(ds) << path;
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    // Coordinates are x then y, longitude before latitude. Without this EPSG:4326 would follow its
    // authority order, latitude first, and the lon/lat polygons written below would be read
    // swapped.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // An unknown geometry type lets one helper write polygons, multipolygons and also the points
    // that the refusal test needs.
    OGRLayer* layer = ds->CreateLayer("parcels", &srs, wkbUnknown, nullptr);
    OGRFieldDefn code("code", OFTInteger64), name("name", OFTString);
    layer->CreateField(&code);
    layer->CreateField(&name);
    for (const Polygon& p : polygons) {
        OGRFeature f(layer->GetLayerDefn());
        f.SetField("code", static_cast<GIntBig>(p.code));
        f.SetField("name", p.name.c_str());
        OGRGeometry* g = nullptr;
        ASSERT_EQ(OGRGeometryFactory::createFromWkt(p.wkt.c_str(), nullptr, &g), OGRERR_NONE) << p.wkt;
        // The feature takes ownership of g here, so it is not freed separately. The data set
        // itself is flushed and closed when ds goes out of scope, which is why callers can open
        // the file straight after the call.
        f.SetGeometryDirectly(g);
        ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
}

// The rectangle of cells [c0, c1) x [r0, r1) of a grid, in map coordinates.
std::string cellRectangle(const std::array<double, 6>& g, double c0, double r0, double c1, double r1)
{
    // Fractional cells are allowed. to_string keeps six decimals, enough for metre coordinates.
    // g[5] is negative in these grids, so a larger row gives a smaller y: with the Spikes grid,
    // column 25 and row 10 become x 500025 and y 6000020.
    const auto x = [&](double c) { return std::to_string(g[0] + c * g[1]); };
    const auto y = [&](double r) { return std::to_string(g[3] + r * g[5]); };
    return "POLYGON((" + x(c0) + " " + y(r0) + "," + x(c1) + " " + y(r0) + "," + x(c1) + " " + y(r1) + "," + x(c0) + " " +
           y(r1) + "," + x(c0) + " " + y(r0) + "))";
}

// One feature of the output's stands layer. A figure without a value is kept as nullopt, so that a
// null field and a zero stay different in comparisons.
struct StandRow {
    std::string id;
    Values figures;  // in figureNames order
    OGRGeometryUniquePtr geometry;
};

// The checks are EXPECT with an explicit return because gtest's ASSERT macros work only in
// functions returning void. On failure the rows are empty, so callers assert the row count before
// indexing.
std::vector<StandRow> readStands(const std::string& gpkg)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << gpkg;
    std::vector<StandRow> rows;
    if (!ds) return rows;
    OGRLayer* layer = ds->GetLayerByName("stands");
    EXPECT_NE(layer, nullptr) << gpkg;
    if (!layer) return rows;
    for (auto& f : *layer) {
        // The geometry is cloned because the feature owns the original and frees it as the loop
        // moves on.
        StandRow row{f->GetFieldAsString("stand_id"), {}, OGRGeometryUniquePtr(f->GetGeometryRef()->clone())};
        for (const std::string& name : figureNames(false)) {
            const int i = f->GetFieldIndex(name.c_str());
            row.figures.push_back(f->IsFieldSetAndNotNull(i) ? std::optional<double>(f->GetFieldAsDouble(i)) : std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Band b (from 1) of grid.tif, with its description and no-data as nothing.
Values readGridBand(const std::string& path, int b, std::string* description = nullptr)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << path;
    if (!ds) return {};
    GDALRasterBand* band = ds->GetRasterBand(b);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<double> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, cells.data(), w, h, GDT_Float64, 0, 0), CE_None);
    if (description) *description = band->GetDescription();
    const double noData = band->GetNoDataValue();
    Values values;
    // No-data is recognised by exact equality, which works for an ordinary number but would never
    // match a NaN.
    for (const double v : cells) values.push_back(v == noData ? std::nullopt : std::optional<double>(v));
    return values;
}

struct Outcome {
    int status;
    std::string message;
};

// Runs the built program through the shell and returns its exit status and what it wrote to
// stderr. Standard output is dropped. The temporary directory lives until the return value has
// been built, so the message is read before its file is deleted.
Outcome runCli(const std::string& arguments)
{
    TempDir dir;
    const std::string command = "'" + std::string(FOREST_BIN_DIR) + "/crownmap' " + arguments + " --quiet 2>'" +
                                dir.file("stderr") + "' >/dev/null";
    // The whole command sits inside double quotes, so arguments must quote their paths with single
    // quotes; a double quote or a dollar sign in them would be taken by the outer shell.
    const int status = std::system(("sh -c \"" + command + "\"").c_str());
    // A status of -1 means the process did not exit normally, for example because a signal ended
    // it.
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::readBytes(dir.file("stderr"))};
}

// A flat ground of 1 m cells with single-cell trees: each tree is a top and a
// crown of its one cell (flooding, kernel none, no cleanup). Column 49 is
// no-data.
struct Spikes {
    GisRaster raster;
    Spikes()
    {
        raster.nx = 50;
        raster.ny = 30;
        // The origin is the north-west corner and rows run south, so the raster spans x 500000 to
        // 500050 and y 6000000 to 6000030.
        raster.geotransform = {500000.0, 1.0, 0.0, 6000030.0, 0.0, -1.0};
        raster.heights.assign(50 * 30, 0.0f);
        raster.hasNoData = true;
        for (int row = 0; row < 30; ++row) raster.heights[static_cast<std::size_t>(row) * 50 + 49] = -9999.0f;
        // Column, row, height. No two trees share a 10 x 10 block of cells, so each cell of a 10 m
        // grid holds one tree at most and its figures can be read off directly. Moving or adding a
        // tree changes the hand-computed numbers in the tests below.
        for (const auto& [column, row, height] : std::vector<std::tuple<int, int, float>>{
                 {5, 5, 20.0f}, {15, 5, 30.0f}, {22, 2, 16.0f}, {5, 15, 10.0f}, {25, 25, 25.0f},
                 {12, 22, 15.0f}, {35, 5, 18.0f}, {45, 15, 28.0f}, {42, 25, 12.0f}})
            raster.heights[static_cast<std::size_t>(row * 50 + column)] = height;
    }
};

// Settings under which each spike stays a separate one-cell tree, as the expected figures assume.
// The flood method also decides the output names the tests open, such as crowns_flood.tif.
Options spikeOptions()
{
    Options o;
    o.kernel = "none";
    o.weights = {0.0, 0.0, 0.0};
    o.crowns = "flood";
    return o;
}

TEST(Stands, FiguresOfASmallForestByHand)
{
    TempDir dir;
    const Spikes spikes;
    const auto& g = spikes.raster.geotransform;
    writeGeoTiff(spikes.raster, dir.file("chm.tif"));
    // North-west: 25 x 10 cells, 0.025 ha, so the 2 tallest (2.5 to even)
    // give the top height. East: 20 x 30 cells with the 30 no-data ones.
    // A third half outside the raster: 10 x 10 cells inside, 10 of them no-data.
    writePolygons(dir.file("stands.gpkg"), {{7, "north-west", cellRectangle(g, 0, 0, 25, 10)},
                                            {8, "east", cellRectangle(g, 30, 0, 50, 30)},
                                            {9, "edge", cellRectangle(g, 40, 20, 60, 40)}});
    Options o = spikeOptions();
    o.stands = dir.file("stands.gpkg");
    // Stand ids come from the text field here; when no field is named, the feature id is used, as
    // the area test shows.
    o.standId = "name";
    o.grid = 10.0;
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});

    // The diameter of a circle with the area of the 1 m2 crown, about 1.128 m.
    const double crown = 2.0 * std::sqrt(1.0 / std::numbers::pi);
    const std::vector<StandRow> stands = readStands(dir.file("out/crowns.gpkg"));
    ASSERT_EQ(stands.size(), 3u);
    EXPECT_EQ(stands[0].id, "north-west");
    // In order: valid area, trees, trees per hectare, mean height, top height, tallest, mean crown
    // diameter and crown cover. Heights 20, 30 and 16 give a mean of 66 / 3 = 22 and a top height
    // of (30 + 20) / 2 = 25. The comparison is exact, so densities are written as quotients, not
    // as rounded decimals.
    EXPECT_EQ(stands[0].figures, (Values{0.025, 3.0, 3.0 / 0.025, 22.0, 25.0, 30.0, crown, 3.0 / 250.0}));
    EXPECT_EQ(stands[1].id, "east");
    // 600 cells less 30 of no-data are 0.057 ha. The top height would take round(5.7) = 6 trees
    // but only 3 exist (18, 28 and 12 m), so it equals the mean, 58 / 3.
    EXPECT_EQ(stands[1].figures, (Values{0.057, 3.0, 3.0 / 0.057, 58.0 / 3.0, 58.0 / 3.0, 28.0, crown, 3.0 / 570.0}));
    EXPECT_EQ(stands[2].figures[0], 0.009);
    // Beside the valid cells' area, the polygon's within the raster.
    {
        const GDALDatasetUniquePtr ds(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayerByName("stands");
        // The polygon's area is not one of the names in figureNames, so readStands does not return
        // it and it is read here. Its place directly after area_ha is part of the layer's layout.
        EXPECT_EQ(layer->GetLayerDefn()->GetFieldIndex("stand_area_ha"), layer->GetLayerDefn()->GetFieldIndex("area_ha") + 1);
        std::vector<double> areas;
        for (auto& f : *layer) areas.push_back(f->GetFieldAsDouble("stand_area_ha"));
        ASSERT_EQ(areas.size(), 3u);
        EXPECT_NEAR(areas[0], 0.025, 1e-12);
        // No-data cells count here: the east stand has 600 m2, 0.06 ha, against 0.057 ha of valid
        // cells. The edge stand is cut at the raster's border, 100 m2 of its 400.
        EXPECT_NEAR(areas[1], 0.06, 1e-12);
        EXPECT_NEAR(areas[2], 0.01, 1e-12);
    }

    // 5 x 3 grid cells of 10 x 10 cells.
    const std::string grid = dir.file("out/grid.tif");
    const std::vector<std::string> names = figureNames(false);
    std::vector<Values> bands;
    for (int b = 1; b <= static_cast<int>(names.size()); ++b) {
        std::string description;
        bands.push_back(readGridBand(grid, b, &description));
        EXPECT_EQ(description, names[static_cast<std::size_t>(b) - 1]);
        ASSERT_EQ(bands.back().size(), 15u);
    }
    // Collects one grid cell's value from every band, in figureNames order, to compare like a
    // stand's row. Bands are stored row by row, five cells wide, with y counted from the north.
    const auto cell = [&](int x, int y) {
        Values v;
        for (const Values& band : bands) v.push_back(band[static_cast<std::size_t>(y * 5 + x)]);
        return v;
    };
    const std::optional<double> none;
    // The north-west cell: one tree of 20 m on 0.01 ha (its tallest one is the top height).
    EXPECT_EQ(cell(0, 0), (Values{0.01, 1.0, 100.0, 20.0, 20.0, 20.0, crown, 0.01}));
    EXPECT_EQ(cell(1, 0), (Values{0.01, 1.0, 100.0, 30.0, 30.0, 30.0, crown, 0.01}));
    // Ten cells no-data: 0.009 ha, still one tallest tree.
    EXPECT_EQ(cell(4, 1), (Values{0.009, 1.0, 1.0 / 0.009, 28.0, 28.0, 28.0, crown, 1.0 / 90.0}));
    // No tree: no heights, no crown diameter.
    EXPECT_EQ(cell(3, 2), (Values{0.01, 0.0, 0.0, none, none, none, none, 0.0}));

    const nlohmann::json run = nlohmann::json::parse(testutil::readBytes(dir.file("out/run.json")));
    EXPECT_EQ(run["counts"]["stands"], 3);
    EXPECT_EQ(run["counts"]["grid_cells"], 15);
    EXPECT_EQ(run["parameters"]["grid"], 10.0);
}

TEST(Stands, AnAreaKeepsItsTreesWithTheirCrownsAndSkipsTilesOutsideIt)
{
    TempDir dir;
    const Spikes spikes;
    const auto& g = spikes.raster.geotransform;
    writeGeoTiff(spikes.raster, dir.file("chm.tif"));
    // Cells [0, 20) x [0, 12) hold the trees at (5, 5) and (15, 5).
    writePolygons(dir.file("area.geojson"), {{1, "parcel", cellRectangle(g, 0.3, 0.2, 20, 12)}}, 32633, "GeoJSON");
    writePolygons(dir.file("stands.gpkg"), {{7, "all", cellRectangle(g, 0, 0, 50, 30)}});
    Options o = spikeOptions();
    o.area = dir.file("area.geojson");
    o.stands = dir.file("stands.gpkg");
    o.grid = 10.0;
    o.tileSize = 64;
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});
    const std::vector<MapTop> tops = readTops(dir.file("out/crowns.gpkg"));
    ASSERT_EQ(tops.size(), 2u);
    EXPECT_EQ(std::pair(tops[0].column, tops[1].column), std::pair(5, 15));
    // Each crown is a single cell, so two labelled cells mean that both kept trees have their
    // crown and no other crown was left in the raster.
    std::int32_t labelled = 0;
    for (const std::int32_t label : readLabels(dir.file("out/crowns_flood.tif"))) labelled += label > 0;
    EXPECT_EQ(labelled, 2);
    // The stand's figures cover only the area: its 20 x 12 cells.
    const std::vector<StandRow> stands = readStands(dir.file("out/crowns.gpkg"));
    ASSERT_EQ(stands.size(), 1u);
    EXPECT_EQ(stands[0].id, "1");  // the feature id
    EXPECT_EQ(stands[0].figures[0], 0.024);
    EXPECT_EQ(stands[0].figures[1], 2.0);
    const Values area = readGridBand(dir.file("out/grid.tif"), 1);
    EXPECT_EQ(area[0], 0.01);
    // Index 5 is the first cell of the second grid row, which covers rows 10 to 19. The area
    // reaches only rows 10 and 11, so 2 x 10 cells or 0.002 ha remain.
    EXPECT_EQ(area[5], 0.002);  // rows 10 and 11 of the cells
    // A grid cell wholly outside the area has no value, as distinct from an area of zero.
    EXPECT_EQ(area[2], std::nullopt);

    // On a larger raster, a tile whose window no cell of the area reaches is not read.
    GisRaster large = sampleForest(400, 3);
    // Taking over the small raster's position puts the area file at this raster's north-west
    // corner, far from its last tile.
    large.geotransform = g;
    writeGeoTiff(large, dir.file("large.tif"));
    Options sized = o;
    sized.stands.clear();
    sized.grid = 0.0;
    const Plan plan = makePlan(dir.file("large.tif"), sized);
    ASSERT_GT(plan.tileCount(), 1);
    const Zones zones(plan);
    const std::int32_t far = plan.tileCount() - 1;
    EXPECT_FALSE(zones.reaches(plan.tile(far).window));
    EXPECT_TRUE(zones.reaches(plan.tile(0).window));
    // With the raster moved away, a tile that tries to read it must fail. That the far tile still
    // computes shows it never opens the file; tile 0, which the area reaches, throws.
    std::filesystem::rename(dir.file("large.tif"), dir.file("gone.tif"));
    const TileResult skipped = computeTile(plan, far);
    EXPECT_TRUE(skipped.tops.empty());
    // A skipped tile still carries a label for every cell of its core, so its result has the same
    // shape as that of a computed tile.
    EXPECT_EQ(skipped.flood.labels.size(), static_cast<std::size_t>(plan.tile(far).core.width() * plan.tile(far).core.height()));
    EXPECT_THROW(computeTile(plan, 0), Failure);
}

// One-tile figures against the literal computation from the outputs, and the
// same stands layer and grid.tif for every tile size, --jobs and a split run.
TEST(Stands, FiguresAreThoseOfTheOutputsWhateverTheTiling)
{
    TempDir dir;
    const GisRaster forest = sampleForest(300, 11);
    const auto& g = forest.geotransform;
    writeGeoTiff(forest, dir.file("chm.tif"));
    // Slanted edges with corners off the cells' centres, a hole, a stand across tile borders.
    writePolygons(dir.file("stands.gpkg"),
                  {{1, "a",
                    "POLYGON((755915.13 5489790.37,755950.71 5489780.11,755960.29 5489720.93,755912.07 5489735.53,755915.13 5489790.37),"
                    "(755930.17 5489760.21,755940.33 5489760.21,755935.09 5489745.77,755930.17 5489760.21))"},
                   {2, "b", "POLYGON((755940.03 5489740.07,756010.91 5489700.03,755990.57 5489690.11,755930.13 5489700.77,755940.03 5489740.07))"},
                   {3, "c", "MULTIPOLYGON(((755911.03 5489797.07,755920.91 5489797.03,755920.57 5489785.11,755911.03 5489797.07)),"
                            "((755990.23 5489690.31,756025.77 5489690.31,756025.77 5489680.03,755990.23 5489690.31)))"}});
    Options o;
    o.crowns = "flood";
    o.stands = dir.file("stands.gpkg");
    o.grid = 6.0;
    o.tileSize = 300;
    runCrownmap(dir.file("chm.tif"), dir.file("one"), o, RunSettings{1, true});

    // The literal computation.
    std::int32_t nx = 0, ny = 0;
    const std::vector<std::int32_t> labels = readLabels(dir.file("one/crowns_flood.tif"), &nx, &ny);
    // Every cell is taken as valid, so this computation holds only while the sample forest has no
    // no-data cells.
    std::vector<std::uint8_t> valid(forest.heights.size(), 1);
    const GDALDatasetUniquePtr gpkg(GDALDataset::Open(dir.file("one/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
    std::map<std::int64_t, double> diameters;
    // A crown shares its feature id with its top, so the diameters can be looked up by the top's
    // id below.
    for (auto& f : *gpkg->GetLayerByName("crowns_flood")) diameters[f->GetFID()] = f->GetFieldAsDouble("diameter_m");
    std::vector<reference::LiteralTree> trees;
    for (const MapTop& t : readTops(dir.file("one/crowns.gpkg")))
        trees.push_back(reference::LiteralTree{t.x, t.y, static_cast<float>(t.height), diameters[t.id]});
    ASSERT_GT(trees.size(), 100u);
    const std::vector<StandRow> stands = readStands(dir.file("one/crowns.gpkg"));
    ASSERT_EQ(stands.size(), 3u);
    for (const StandRow& stand : stands) {
        SCOPED_TRACE("stand " + stand.id);
        // Guards against agreement on nothing: with no tree in a stand, most figures would match
        // trivially.
        EXPECT_GE(*stand.figures[1], 1.0);
        EXPECT_EQ(stand.figures, reference::literalStandFigures(*stand.geometry, g, nx, ny, valid, labels, trees));
    }

    // One run combines small tiles with two jobs and the other larger tiles with one job, so
    // neither tile borders nor the order in which tiles finish may show in the results.
    for (const auto& [side, jobs] : {std::pair{64, 2}, std::pair{128, 1}}) {
        Options sized = o;
        sized.tileSize = side;
        const std::string out = dir.file("side" + std::to_string(side));
        runCrownmap(dir.file("chm.tif"), out, sized, RunSettings{jobs, true});
        expectSameFeatures(dir.file("one/crowns.gpkg"), out + "/crowns.gpkg");
        // The bytes are compared inside EXPECT_TRUE so that a failure does not print two whole
        // binary files.
        EXPECT_TRUE(testutil::readBytes(dir.file("one/grid.tif")) == testutil::readBytes(out + "/grid.tif")) << out;
    }
    Options split = o;
    split.tileSize = 100;
    const Plan plan = makePlan(dir.file("chm.tif"), split);
    writePlan(plan, dir.file("work"));
    // The tiles run from the plan read back from disk, as separate processes would, so anything
    // lost in writing the plan would show in the merged result. All tiles have to be run before
    // the merge.
    const Plan read = readPlan(dir.file("work"));
    for (std::int32_t i = 0; i < read.tileCount(); ++i) runTile(read, i, dir.file("work"));
    mergeTiles(dir.file("work"), dir.file("split"), {}, nullptr, nullptr);
    expectSameFeatures(dir.file("one/crowns.gpkg"), dir.file("split/crowns.gpkg"));
    EXPECT_TRUE(testutil::readBytes(dir.file("one/grid.tif")) == testutil::readBytes(dir.file("split/grid.tif")));
}

// Writes the north-west stand of the first test in longitude and latitude and expects the same
// area and tree count, the stand's outline back in the raster's coordinates, and a warning in
// run.json.
TEST(Stands, AStandFileInAnotherCoordinateSystemIsReprojected)
{
    TempDir dir;
    const Spikes spikes;
    const auto& g = spikes.raster.geotransform;
    writeGeoTiff(spikes.raster, dir.file("chm.tif"));
    const std::string utm = cellRectangle(g, 0, 0, 25, 10);
    OGRGeometry* geometry = nullptr;
    ASSERT_EQ(OGRGeometryFactory::createFromWkt(utm.c_str(), nullptr, &geometry), OGRERR_NONE);
    OGRGeometryUniquePtr lonLat(geometry);
    OGRSpatialReference from, to;
    from.importFromEPSG(32633);
    to.importFromEPSG(4326);
    // Both systems need x-first order; otherwise the transformation would return latitude first
    // and the polygon would land elsewhere.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    lonLat->assignSpatialReference(&from);
    ASSERT_EQ(lonLat->transformTo(&to), OGRERR_NONE);
    // Seventeen significant digits reproduce a double exactly, so passing the coordinates through
    // text adds no error to the reprojection.
    OGRWktOptions precise;
    precise.precision = 17;
    precise.round = false;
    precise.format = OGRWktFormat::G;
    writePolygons(dir.file("stands.gpkg"), {{7, "north-west", lonLat->exportToWkt(precise)}}, 4326);
    Options o = spikeOptions();
    o.stands = dir.file("stands.gpkg");
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});
    const std::vector<StandRow> stands = readStands(dir.file("out/crowns.gpkg"));
    ASSERT_EQ(stands.size(), 1u);
    // Still exactly 250 cells: centres lie half a cell from the polygon's edges, so the tiny error
    // of the round trip moves none of them across.
    EXPECT_EQ(stands[0].figures[0], 0.025);
    EXPECT_EQ(stands[0].figures[1], 3.0);
    OGREnvelope e;
    stands[0].geometry->getEnvelope(&e);
    EXPECT_NEAR(e.MinX, 500000.0, 1e-5);
    EXPECT_NEAR(e.MaxY, 6000030.0, 1e-5);
    const nlohmann::json run = nlohmann::json::parse(testutil::readBytes(dir.file("out/run.json")));
    ASSERT_EQ(run["warnings"].size(), 1u);
    EXPECT_NE(run["warnings"][0].get<std::string>().find("reprojected"), std::string::npos) << run["warnings"];
}

TEST(Stands, BadInputsAreRefusedAndNoOverlapIsAWarning)
{
    TempDir dir;
    const Spikes spikes;
    const auto& g = spikes.raster.geotransform;
    writeGeoTiff(spikes.raster, dir.file("chm.tif"));
    writePolygons(dir.file("points.gpkg"), {{1, "a", "POINT(500010 6000010)"}});
    writePolygons(dir.file("stands.gpkg"), {{1, "a", cellRectangle(g, 0, 0, 10, 10)}});
    writePolygons(dir.file("far.gpkg"), {{1, "a", cellRectangle(g, 1000, 0, 1010, 10)}});
    const std::string chm = "'" + dir.file("chm.tif") + "' '" + dir.file("out") + "' --kernel none ";
    struct Case {
        std::string options, message;
    };
    // Each case must exit with 1, name the cause, and leave no output directory. They all share
    // one output path, so that last check also ensures that the successful run further down starts
    // without leftovers.
    for (const Case& c : std::vector<Case>{
             {"--stands '" + dir.file("points.gpkg") + "'", "points.gpkg\": feature 1 is a Point, not a polygon"},
             {"--area '" + dir.file("points.gpkg") + "'", "points.gpkg\": feature 1 is a Point, not a polygon"},
             {"--stands '" + dir.file("stands.gpkg") + "' --stand-id code2", "has no field \"code2\""},
             {"--stands '" + dir.file("stands.gpkg") + "' --stand-layer other", "has no layer \"other\""},
             {"--stands '" + dir.file("none.gpkg") + "'", "none.gpkg\": the file does not exist"},
             {"--grid 0.5", "--grid 0.5 m is smaller than one cell of the raster (1 m)"},
             {"--grid 0", "--grid"},
             {"--stand-id code", "--stand-id requires --stands"},
         }) {
        SCOPED_TRACE(c.options);
        const Outcome outcome = runCli(chm + c.options);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
    // Stands and an area off the raster: warnings, and empty layers.
    const Outcome far = runCli(chm + "--stands '" + dir.file("far.gpkg") + "' --area '" + dir.file("far.gpkg") + "' --grid 10");
    EXPECT_EQ(far.status, 0) << far.message;
    EXPECT_NE(far.message.find("warning: \"" + dir.file("far.gpkg") + "\": no stand overlaps the raster"), std::string::npos) << far.message;
    EXPECT_NE(far.message.find("no area overlaps the raster"), std::string::npos) << far.message;
    // readStands also expects the layer to exist, so this requires a stands layer that is present
    // but has no features.
    EXPECT_TRUE(readStands(dir.file("out/crowns.gpkg")).empty());
    EXPECT_TRUE(readTops(dir.file("out/crowns.gpkg")).empty());
    for (const std::optional<double>& v : readGridBand(dir.file("out/grid.tif"), 1)) EXPECT_EQ(v, std::nullopt);
}

// The figures that depend on a diameter model, from dbh values set by hand.
TEST(Stands, DiameterFigures)
{
    std::vector<TreeRecord> trees(3);
    trees[0].height = 20.0f;
    trees[0].dbh = 30.0;
    trees[1].height = 25.0f;
    trees[1].dbh = 40.0;
    trees[2].height = 10.0f;
    trees[2].dbh = 10.0;
    // 0.1 ha: 1000 cells of 1 m2.
    const Figures f = figuresOf(trees, CellCounts{1000, 300}, 1.0, true, true);
    EXPECT_DOUBLE_EQ(*f.meanDbh, 80.0 / 3.0);
    // The root of the mean square, about 29.4 cm, lies above the plain mean of 26.7 cm because
    // thick stems weigh more.
    EXPECT_DOUBLE_EQ(*f.quadraticMeanDbh, std::sqrt((900.0 + 1600.0 + 100.0) / 3.0));
    // Diameters are in centimetres and basal area in square metres per hectare: 30, 40 and 10 cm
    // square to 0.09, 0.16 and 0.01 m2, and pi / 4 x 0.26 / 0.1 ha is about 2.04.
    EXPECT_DOUBLE_EQ(*f.basalArea, std::numbers::pi / 4.0 * (0.09 + 0.16 + 0.01) / 0.1);
    EXPECT_EQ(*f.topHeight, 55.0 / 3.0);  // round(10) tallest: all three
    EXPECT_EQ(figureNames(true).size(), figureValues(f, true).size());
    EXPECT_EQ(figureNames(true).back(), "quadratic_mean_dbh_cm");
    // Without a model the fields are left out; without trees they have no value.
    EXPECT_EQ(figureNames(false).size(), 8u);
    const Figures empty = figuresOf({}, CellCounts{1000, 0}, 1.0, true, true);
    EXPECT_FALSE(empty.meanDbh || empty.quadraticMeanDbh);
    // Basal area is a sum, so no trees give zero, whereas the mean diameters above have no value.
    EXPECT_EQ(empty.basalArea, 0.0);
    // Without crowns (--crowns none) no tree has a diameter: no basal area either.
    EXPECT_EQ(figuresOf(trees, CellCounts{1000, 0}, 1.0, false, true).basalArea, std::nullopt);
}

// The figures summed tree by tree, with only the tallest trees held, bit for
// bit those of the whole list: sets of every size against areas that want
// none, some and more than all of their trees for the top height, heights
// drawn from few values so that the tallest tie, some trees without a dbh.
TEST(Stands, FiguresSummedTreeByTreeAreThoseOfTheWholeList)
{
    // Turns figures into bit patterns so that even a difference in the last bit, which a changed
    // order of summation can cause, fails the test. A figure without a value gets a NaN pattern,
    // which no finite figure can equal.
    const auto bits = [](const Figures& f, bool diameters) {
        std::vector<std::uint64_t> b{static_cast<std::uint64_t>(f.trees)};
        for (const std::optional<double>& v : figureValues(f, diameters))
            b.push_back(v ? std::bit_cast<std::uint64_t>(*v) : 0x7ff4dead0000beefULL);
        return b;
    };
    // The fixed seed makes a failing set reproducible; the trace gives its number and sizes.
    std::mt19937 random(22);
    for (int set = 0; set < 400; ++set) {
        // From 0 to 119 trees, so empty sets occur too.
        std::vector<TreeRecord> trees(random() % 120);
        const int levels = 1 + static_cast<int>(random() % 12);
        for (TreeRecord& t : trees) {
            // With a single level, about three quarters of the trees tie at exactly 2 m; the
            // others get an extra height of up to 13 m. Ties at the edge of the tallest group are
            // where holding only some trees could go wrong.
            t.height = 2.0f + 0.37f * static_cast<float>(random() % static_cast<unsigned>(levels)) +
                       (random() % 4 == 0 ? static_cast<float>(random() % 1000) * 0.0131f : 0.0f);
            t.crownDiameter = static_cast<double>(random() % 10000) * 0.00117;
            if (random() % 5 != 0) t.dbh = 5.0 + static_cast<double>(random() % 5000) * 0.0173;
        }
        // Up to 1.5 ha of 0.25 m2 cells: round(100 * area_ha) from 0 to 150.
        const std::int64_t valid = static_cast<std::int64_t>(random() % 60000);
        const CellCounts cells{valid, valid / 3};
        // The cycles of three and two together run through all four combinations of crowns and
        // diameter model.
        const bool crowns = set % 3 != 0, diameters = set % 2 == 0;
        SCOPED_TRACE("set " + std::to_string(set) + ": " + std::to_string(trees.size()) + " trees, " + std::to_string(valid) + " cells");
        EXPECT_EQ(bits(figuresOf(trees, cells, 0.25, crowns, diameters), diameters),
                  bits(reference::literalFigures(trees, cells, 0.25, crowns, diameters), diameters));
    }
}

// The trees of a split run streamed from its tiles, three tile rows of them,
// are those of its tree list, in id order with their crowns and stems; a
// stream out of id order is refused, never summed into plausible figures.
TEST(Stands, TheTilesGiveTheirTreesInIdOrderWithTheirCrowns)
{
    TempDir dir;
    writeGeoTiff(sampleForest(200, 5), dir.file("chm.tif"));
    Options o;
    o.crowns = "flood";
    o.tileSize = 64;
    o.grid = 4.0;
    o.dbhModel = DbhModel{0.5, 0.8};
    const Plan planned = makePlan(dir.file("chm.tif"), o);
    writePlan(planned, dir.file("work"));
    const Plan plan = readPlan(dir.file("work"));
    // Ensures that the stream really crosses several tile rows, where putting trees back into id
    // order matters.
    ASSERT_GE(plan.tilesY, 3);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) runTile(plan, i, dir.file("work"));
    mergeTiles(dir.file("work"), dir.file("out"), {}, nullptr, nullptr);

    std::vector<TreeRecord> streamed;
    forEachTree(plan, dir.file("work"), [&](const TreeRecord& t) { streamed.push_back(t); });
    const GDALDatasetUniquePtr gpkg(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(gpkg);
    OGRLayer& tops = *gpkg->GetLayerByName("tops");
    // Equal counts have to be established first, because the loop below indexes the streamed trees
    // by the position of the layer's features.
    ASSERT_EQ(static_cast<GIntBig>(streamed.size()), tops.GetFeatureCount());
    ASSERT_GT(streamed.size(), 50u);
    std::size_t k = 0, withDbh = 0;
    for (auto& f : tops) {
        const TreeRecord& t = streamed[k++];
        SCOPED_TRACE("tree " + std::to_string(k));
        EXPECT_EQ(std::pair(t.column, t.row), std::pair(f->GetFieldAsInteger("column"), f->GetFieldAsInteger("row")));
        EXPECT_EQ(static_cast<double>(t.height), f->GetFieldAsDouble("height"));
        EXPECT_EQ(t.crownDiameter, f->GetFieldAsDouble("crown_diameter_m_flood"));
        // A tree without a stem diameter must be null in the layer as well, not zero.
        EXPECT_EQ(t.dbh.has_value(), !f->IsFieldNull(f->GetFieldIndex("dbh_cm")));
        if (t.dbh) {
            EXPECT_EQ(*t.dbh, f->GetFieldAsDouble("dbh_cm"));
            ++withDbh;
        }
    }
    // Without at least one diameter the comparison above would say nothing about dbh.
    EXPECT_GT(withDbh, 0u);

    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    const GDALDatasetUniquePtr scratch(driver->Create(dir.file("scratch.gpkg").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(scratch);
    // Swapping two neighbours keeps the same set of trees, so totals alone would not reveal the
    // disorder. It is done only after the comparison above, which needs the true order.
    std::swap(streamed[10], streamed[11]);
    const auto swapped = [&](const TreeVisitor& visit) {
        for (const TreeRecord& t : streamed) visit(t);
    };
    // The swapped stream replaces the tiles' own trees as the source, and the inventory has to
    // stop with a Failure.
    EXPECT_THROW(writeInventory(*scratch, dir.file("scratch.gpkg"), dir.file("grid.tif"), plan, dir.file("work"), nullptr,
                                swapped, true),
                 Failure);
}

}  // namespace
}  // namespace forest::crownmap::testing
