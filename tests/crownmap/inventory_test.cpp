// The tree list and the crowns' figures of crownmap: a crown worked out by
// hand, and a generated forest against the plain computation from the output
// rasters and the heights.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include <nlohmann/json.hpp>

#include "crownmap/inventory/tree_figures.h"
#include "crownmap/pipeline/run.h"
#include "crownmap_support.h"
#include "reference/crown_inventory.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;

GDALDatasetUniquePtr openVector(const std::string& path)
{
    return GDALDatasetUniquePtr(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
}

TEST(Inventory, NearestRankPercentiles)
{
    // Rank ceil(p / 100 * n), from 1.
    const std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(nearestRank(ten, 50), 5.0f);
    EXPECT_EQ(nearestRank(ten, 90), 9.0f);
    EXPECT_EQ(nearestRank(ten, 95), 10.0f);
    EXPECT_EQ(nearestRank({7.5f}, 50), 7.5f);
    EXPECT_EQ(nearestRank({1, 2, 3}, 50), 2.0f);
}

// No stem diameter below breast height, nor without a crown; the tree list's
// heights are floats, so 1.3f itself has one.
TEST(Inventory, NoStemDiameterBelowBreastHeight)
{
    const DbhModel model{2.0, 0.5};
    struct Case {
        float height;
        double crownDiameter;
        bool estimated;
    };
    for (const Case& c : std::vector<Case>{{1.3f, 2.0, true},
                                           {std::nextafter(1.3f, 0.0f), 2.0, false},
                                           {0.5f, 2.0, false},
                                           {20.0f, 0.0, false},
                                           {20.0f, 3.0, true}}) {
        const double dbh = dbhCm(model, static_cast<double>(c.height), c.crownDiameter);
        EXPECT_EQ(!std::isnan(dbh), c.estimated) << c.height << " m, crown " << c.crownDiameter << " m";
    }
}

// One tree on a 20 x 20 raster of 0.5 m cells without smoothing: a top of
// 20 m, a ring of eight cells of 17 to 19.75 m, a ring of sixteen cells of
// 10 to 13.75 m, one of them no-data, ground elsewhere. The crown is the 24
// valid cells of the two rings and the top.
TEST(Inventory, ACrownWorkedOutByHand)
{
    TempDir dir;
    GisRaster r;
    r.nx = r.ny = 20;
    r.geotransform = {500000.0, 0.5, 0.0, 5500000.0, 0.0, -0.5};
    r.heights.assign(400, 0.0f);
    r.hasNoData = true;
    const auto at = [](int x, int y) { return static_cast<std::size_t>(y * 20 + x); };
    r.heights[at(10, 10)] = 20.0f;
    const float inner[8] = {17.0f, 17.5f, 18.0f, 18.5f, 19.0f, 19.25f, 19.5f, 19.75f};
    int k = 0;
    for (int y = 9; y <= 11; ++y)
        for (int x = 9; x <= 11; ++x)
            if (x != 10 || y != 10) r.heights[at(x, y)] = inner[k++];
    k = 0;
    for (int y = 8; y <= 12; ++y)
        for (int x = 8; x <= 12; ++x)
            if (x == 8 || x == 12 || y == 8 || y == 12) r.heights[at(x, y)] = 10.0f + 0.25f * static_cast<float>(k++);
    r.heights[at(10, 8)] = -9999.0f;  // 10.5 m before: no-data, never counted
    writeGeoTiff(r, dir.file("chm.tif"));

    Options o;
    o.kernel = "none";
    o.crowns = "flood";
    o.dbhModel = DbhModel{2.0, 0.5};
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});

    const GDALDatasetUniquePtr ds = openVector(dir.file("out/crowns.gpkg"));
    ASSERT_TRUE(ds);
    OGRLayer* crowns = ds->GetLayerByName("crowns_flood");
    ASSERT_EQ(crowns->GetFeatureCount(), 1);
    const OGRFeatureUniquePtr c(crowns->GetNextFeature());
    // 24 cells of 0.25 m²; heights 20, the eight of the inner ring (148.5 in
    // all) and fifteen of the outer (10 + 10.25 + ... + 13.75 without 10.5:
    // 179.5), ascending: ranks 12, 22 and 23 of 24.
    EXPECT_EQ(c->GetFieldAsDouble("area_m2"), 6.0);
    EXPECT_EQ(c->GetFieldAsDouble("volume_m3"), (20.0 + 148.5 + 179.5) * 0.25);
    EXPECT_EQ(c->GetFieldAsDouble("p50_height"), 13.0);
    EXPECT_EQ(c->GetFieldAsDouble("p90_height"), 19.5);
    EXPECT_EQ(c->GetFieldAsDouble("p95_height"), 19.75);
    EXPECT_EQ(c->GetFieldAsDouble("top_height"), 20.0);
    // The 5 x 5 square's 20 sides and the notch's 2 more, of 0.5 m.
    EXPECT_DOUBLE_EQ(c->GetFieldAsDouble("perimeter_m"), 11.0);
    EXPECT_DOUBLE_EQ(c->GetFieldAsDouble("compactness"), 4.0 * std::numbers::pi * 6.0 / 121.0);

    OGRLayer* tops = ds->GetLayerByName("tops");
    ASSERT_EQ(tops->GetFeatureCount(), 1);
    const OGRFeatureUniquePtr t(tops->GetNextFeature());
    const double diameter = 2.0 * std::sqrt(6.0 / std::numbers::pi);
    EXPECT_EQ(t->GetFieldAsDouble("crown_area_m2_flood"), 6.0);
    EXPECT_EQ(t->GetFieldAsDouble("crown_diameter_m_flood"), diameter);
    const double dbh = 2.0 * std::pow(20.0 * diameter, 0.5);
    EXPECT_EQ(t->GetFieldAsDouble("dbh_cm"), dbh);
    EXPECT_DOUBLE_EQ(t->GetFieldAsDouble("basal_area_m2"), std::numbers::pi * dbh * dbh / 40000.0);
    EXPECT_EQ(tops->GetLayerDefn()->GetFieldIndex("crown_area_m2_grow"), -1);

    const nlohmann::json run = nlohmann::json::parse(testutil::readBytes(dir.file("out/run.json")));
    EXPECT_EQ(run["counts"]["trees_with_dbh"], 1);
    EXPECT_EQ(run["tree_list"]["dbh_model"]["a"], 2.0);
    EXPECT_EQ(run["tree_list"]["fields"].back(), "basal_area_m2");
}

// On a generated forest in one tile, every crown's figures as the plain
// computation from the crown rasters and the heights gives them, and each
// tree's crowns and stem from its crowns' cells.
TEST(Inventory, OneTileFiguresAreThoseOfThePlainComputation)
{
    TempDir dir;
    GisRaster forest = sampleForest(160, 9);
    forest.hasNoData = true;
    // A few no-data cells inside crowns.
    for (std::size_t i = 517; i < forest.heights.size(); i += 997) forest.heights[i] = -9999.0f;
    writeGeoTiff(forest, dir.file("chm.tif"));
    Options o;
    o.dbhModel = DbhModel{1.5, 0.6};
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});

    std::vector<bool> valid(forest.heights.size());
    for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = forest.heights[i] != -9999.0f;
    const double side = forest.geotransform[1];
    const GDALDatasetUniquePtr ds = openVector(dir.file("out/crowns.gpkg"));
    ASSERT_TRUE(ds);
    std::map<std::string, std::map<std::int32_t, reference::CrownFigures>> byMethod;
    for (const std::string method : {"flood", "grow"}) {
        SCOPED_TRACE(method);
        const auto expected = reference::crownFigures(readLabels(dir.file("out/crowns_" + method + ".tif")),
                                                      forest.heights, valid, forest.nx, forest.ny, side * side);
        byMethod[method] = expected;
        OGRLayer* layer = ds->GetLayerByName(("crowns_" + method).c_str());
        ASSERT_EQ(layer->GetFeatureCount(), static_cast<GIntBig>(expected.size()));
        for (auto& f : *layer) {
            const std::int32_t id = f->GetFieldAsInteger("id");
            const reference::CrownFigures& e = expected.at(id);
            EXPECT_EQ(f->GetFieldAsDouble("volume_m3"), e.volume) << id;
            EXPECT_EQ(f->GetFieldAsDouble("p50_height"), static_cast<double>(e.p50)) << id;
            EXPECT_EQ(f->GetFieldAsDouble("p90_height"), static_cast<double>(e.p90)) << id;
            EXPECT_EQ(f->GetFieldAsDouble("p95_height"), static_cast<double>(e.p95)) << id;
            const double perimeter = static_cast<double>(e.boundaryEdges) * side;
            EXPECT_NEAR(f->GetFieldAsDouble("perimeter_m"), perimeter, 1e-9 * perimeter) << id;
        }
    }
    for (auto& t : *ds->GetLayerByName("tops")) {
        const std::int32_t id = t->GetFieldAsInteger("id");
        const auto cellsOf = [&](const std::string& method) {
            const auto& m = byMethod[method];
            const auto it = m.find(id);
            return it == m.end() ? 0.0 : static_cast<double>(it->second.cells);
        };
        const double area = cellsOf("flood") * (side * side);
        EXPECT_EQ(t->GetFieldAsDouble("crown_area_m2_flood"), area) << id;
        EXPECT_EQ(t->GetFieldAsDouble("crown_area_m2_grow"), cellsOf("grow") * (side * side)) << id;
        const double diameter = 2.0 * std::sqrt(area / std::numbers::pi);
        const double height = t->GetFieldAsDouble("height");
        if (area > 0.0 && static_cast<float>(height) >= 1.3f) {
            EXPECT_EQ(t->GetFieldAsDouble("dbh_cm"), 1.5 * std::pow(height * diameter, 0.6)) << id;
        } else {
            EXPECT_TRUE(t->IsFieldNull(t->GetFieldIndex("dbh_cm"))) << id;
        }
    }
    for (auto& c : *ds->GetLayerByName("crowns_flood")) {
        const std::int32_t id = c->GetFieldAsInteger("id");
        OGRFeatureUniquePtr top(ds->GetLayerByName("tops")->GetFeature(id));
        ASSERT_TRUE(top);
        const auto cell = static_cast<std::size_t>(top->GetFieldAsInteger("row") * forest.nx + top->GetFieldAsInteger("column"));
        if (valid[cell])
            EXPECT_EQ(c->GetFieldAsDouble("top_height"), static_cast<double>(forest.heights[cell])) << id;
        else
            EXPECT_TRUE(c->IsFieldNull(c->GetFieldIndex("top_height"))) << id;
    }
}

}  // namespace
}  // namespace forest::crownmap::testing
