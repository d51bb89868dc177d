// treematch on GIS files of points: crownmap's crowns.gpkg (layer "tops"
// beside polygon layers), CSV and TSV files with x/y or map x/map y columns,
// and files in different coordinate systems.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "test_support.h"
#include "run_treematch.h"
#include "treematch/command_line.h"
#include "core/scoring.h"

using namespace forest;
using namespace forest::match;
using forest::match::testing::run;

namespace {

struct Top {
    double x, y, height, smoothed;
};

// The three reference trees of the text tests and three tops: one pairs with
// the 17 m tree, one with the 31 m tree, one lies far from all.
const std::vector<Top> TOPS = {{120.5, 200, 31.5, 30}, {110, 201.5, 18.5, 18}, {150, 150, 9.5, 9}};

// A GeoPackage as crownmap writes it: the layer "tops" with its fields and a
// polygon layer beside it.
void writeCrowns(const std::string& path, int epsg, const std::vector<Top>& tops)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    ASSERT_NE(driver, nullptr);
    GDALDatasetUniquePtr dataset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(dataset);
    OGRSpatialReference system;
    system.importFromEPSG(epsg);
    OGRLayer* layer = dataset->CreateLayer("tops", &system, wkbPoint, nullptr);
    for (const char* name : {"id", "column", "row"}) {
        OGRFieldDefn field(name, OFTInteger);
        layer->CreateField(&field);
    }
    for (const char* name : {"height", "smoothed_height", "expected_diameter_m"}) {
        OGRFieldDefn field(name, OFTReal);
        layer->CreateField(&field);
    }
    int id = 0;
    for (const Top& t : tops) {
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetField("id", ++id);
        feature.SetField("height", t.height);
        feature.SetField("smoothed_height", t.smoothed);
        OGRPoint point(t.x, t.y);
        feature.SetGeometry(&point);
        ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
    }
    dataset->CreateLayer("crowns_flood", &system, wkbMultiPolygon, nullptr);
}

}  // namespace

TEST(GisTreeFiles, CrownmapTopsAgainstCsvAndTsvReferences)
{
    testutil::TempDir dir;
    writeCrowns(dir.file("crowns.gpkg"), 32633, TOPS);
    testutil::writeText(dir.file("ref.csv"), "id,map_x,map y,height\n1,100,200,12\n2,110,200,17\n3,120,200,31\n");
    testutil::writeText(dir.file("ref.tsv"), "X\tY\tHeight\n100\t200\t12\n110\t200\t17\n120\t200\t31\n");
    for (const char* reference : {"ref.csv", "ref.tsv"}) {
        SCOPED_TRACE(reference);
        const Score s = scoreFile(dir.file(reference), dir.file("crowns.gpkg"), ScoreOptions{});
        EXPECT_EQ(s.all.reference, 3);
        EXPECT_EQ(s.all.detected, 3);
        EXPECT_EQ(s.all.matched, 2);
        EXPECT_DOUBLE_EQ(*s.all.meanDistance(), (0.5 + 1.5) / 2);
        // The raw canopy height of a top ("height", not "smoothed_height"), as the maxima file's "real h".
        EXPECT_DOUBLE_EQ(*s.all.meanHeightDifference(), ((31.5 - 31.0) + (18.5 - 17.0)) / 2);
    }

    // The tops as reference: their point geometries and "height".
    const TreeFile tops = readTreeFile(dir.file("crowns.gpkg"), TreeRole::Reference);
    ASSERT_EQ(tops.trees.size(), 3u);
    EXPECT_EQ(tops.trees[1].x, 110);
    EXPECT_EQ(tops.trees[1].y, 201.5);
    EXPECT_EQ(tops.trees[1].height, 18.5);
    EXPECT_NE(tops.coordinateSystemName.find("UTM zone 33N"), std::string::npos) << tops.coordinateSystemName;
}

TEST(GisTreeFiles, RefusesOtherSystemsAndFilesWithoutTrees)
{
    testutil::TempDir dir;
    writeCrowns(dir.file("utm33.gpkg"), 32633, TOPS);
    writeCrowns(dir.file("utm11.gpkg"), 32611, TOPS);
    testutil::writeText(dir.file("letters.csv"), "x,y,height\n1,2,3\n4,five,6\n");
    testutil::writeText(dir.file("noheight.csv"), "x,y,h\n1,2,3\n");
    testutil::writeText(dir.file("nothing.csv"), "a,b,height\n1,2,3\n");
    testutil::writeText(dir.file("garbage.gpkg"), "not a GeoPackage\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> failing = {
        {{dir.file("utm33.gpkg"), dir.file("utm11.gpkg")}, "UTM zone 11N\": the coordinate systems differ"},
        {{dir.file("utm33.gpkg"), dir.file("letters.csv")}, "letters.csv\": layer \"letters\", feature 2: the field \"y\" holds \"five\", not a number"},
        {{dir.file("noheight.csv"), dir.file("utm33.gpkg")}, "noheight.csv\": layer \"noheight\": it has no field \"height\""},
        {{dir.file("nothing.csv"), dir.file("utm33.gpkg")}, "nothing.csv\": layer \"nothing\": it has neither point geometries"},
        {{dir.file("garbage.gpkg"), dir.file("utm33.gpkg")}, "garbage.gpkg\": cannot be read as a GIS file of points"},
    };
    std::string out, err;
    for (const auto& [arguments, expected] : failing) {
        EXPECT_EQ(run(arguments, out, err), 1) << expected;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    // Same system in both, and a text list beside a GIS file: scored.
    EXPECT_EQ(run({dir.file("utm33.gpkg"), dir.file("utm33.gpkg")}, out, err), 0) << err;
    EXPECT_NE(out.find("utm33.gpkg\t3\t3\t3\t"), std::string::npos) << out;
}
