// treematch --points: the pairs, the missed trees and the false tops as
// point layers of a GeoPackage, the same trees the table counts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "run_treematch.h"
#include "test_support.h"

using forest::match::testing::run;
namespace testutil = forest::testutil;

TEST(PointLayers, MatchedMissedAndFalseTopsAsTheTableCountsThem)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.tsv"), "X\tY\tHeight\ttreeID\n100\t200\t12\tA1\n110\t200\t17\tA2\n120\t200\t31\tA3\n");
    testutil::writeText(dir.file("tops.csv"), "id,x,y,height\n7,120.5,200,31.5\n8,110,201.5,18.5\n9,150,150,9.5\n");
    std::string out, err;
    ASSERT_EQ(run({"--points", dir.file("points.gpkg"), dir.file("ref.tsv"), dir.file("tops.csv")}, out, err), 0) << err;

    GDALAllRegister();
    GDALDatasetUniquePtr points(GDALDataset::Open(dir.file("points.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(points);
    // The first feature of each layer: its fields as their names say.
    struct Expected {
        const char* layer;
        GIntBig count;
        std::vector<std::pair<const char*, std::string>> fields;
    };
    const Expected expected[] = {
        // Pairs in the order of the reference trees: first the 17 m tree (row 2) with its 18.5 m top (id 8).
        {"matched", 2, {{"top_id", "8"}, {"chm_height", "18.5"}, {"reference_row", "2"}, {"reference_id", "A2"},
                        {"reference_height", "17"}, {"height_difference_m", "1.5"}, {"distance_m", "1.5"}}},
        {"missed", 1, {{"reference_row", "1"}, {"reference_id", "A1"}, {"reference_height", "12"}}},
        {"false", 1, {{"top_id", "9"}, {"chm_height", "9.5"}}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.layer);
        OGRLayer* layer = points->GetLayerByName(e.layer);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->GetFeatureCount(), e.count);
        EXPECT_EQ(layer->GetLayerDefn()->GetFieldCount(), static_cast<int>(e.fields.size()));
        const OGRFeatureUniquePtr first(layer->GetNextFeature());
        for (const auto& [name, value] : e.fields) EXPECT_EQ(std::string(first->GetFieldAsString(name)), value) << name;
    }

    EXPECT_EQ(run({"--points", dir.file("two.gpkg"), dir.file("ref.tsv"), dir.file("tops.csv"), dir.file("tops.csv")},
                  out, err),
              1);
    EXPECT_NE(err.find("one maxima file"), std::string::npos) << err;
}

// A field stem map as it comes: its heights in "h", its own plots with
// names. Only the trees and tops inside a plot count, each plot matched on its
// own (the tree at x 109.5 and the top at 110.5 lie in different plots), and
// the plots pooled.
TEST(PointLayers, FieldPlotsAndAHeightColumnOfTheirOwn)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("stems.csv"), "x,y,h\n101,201,12\n109.5,201,17\n121,201,20\n131,201,25\n");
    testutil::writeText(dir.file("tops.csv"), "id,x,y,height\n1,101.5,201,13\n2,110.5,201,18\n3,121,201.5,19\n4,140,201,30\n");
    testutil::writeText(dir.file("plots.csv"), "WKT,name\n"
                                               "\"POLYGON((100 200,110 200,110 210,100 210,100 200))\",west\n"
                                               "\"POLYGON((110 200,125 200,125 210,110 210,110 200))\",east\n");
    std::string out, err;
    ASSERT_EQ(run({"--height-field", "h", "--plots", dir.file("plots.csv"), "--plot-name", "name", "--points",
                   dir.file("points.gpkg"), dir.file("stems.csv"), dir.file("tops.csv")},
                  out, err),
              0)
        << err;
    const std::string tops = dir.file("tops.csv");
    // west: trees 12 and 17 m, top 13 m (0.5 m away); east: tree 20 m, tops 18 and 19 m.
    EXPECT_EQ(out, "file\tplot\treference\tdetected\tmatched\tomissions\tcommissions\trecall\tprecision\tF-score\t"
                   "mean offset\tRMS offset\tmean CHM height difference\n" +
                       tops + "\tall plots\t3\t3\t2\t1\t1\t0.6667\t0.6667\t0.6667\t0.500\t0.500\t0.000\n" + tops +
                       "\twest\t2\t1\t1\t1\t0\t0.5000\t1.0000\t0.6667\t0.500\t0.500\t1.000\n" + tops +
                       "\teast\t1\t2\t1\t0\t1\t1.0000\t0.5000\t0.6667\t0.500\t0.500\t-1.000\n");

    GDALAllRegister();
    GDALDatasetUniquePtr points(GDALDataset::Open(dir.file("points.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(points);
    EXPECT_EQ(points->GetLayerByName("matched")->GetFeatureCount(), 2);
    EXPECT_EQ(points->GetLayerByName("missed")->GetFeatureCount(), 1);  // the 17 m tree; not the 25 m one outside
    EXPECT_EQ(points->GetLayerByName("false")->GetFeatureCount(), 1);   // the 18 m top; not the 30 m one outside

    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } refused[] = {
        {{dir.file("stems.csv"), tops}, "no field \"height\" (name the field of the heights with --height-field)"},
        {{"--height-field", "h", "--plots", dir.file("plots.csv"), "--plot-name", "nom", dir.file("stems.csv"), tops},
         "no field \"nom\""},
        {{"--height-field", "h", "--plot-name", "name", dir.file("stems.csv"), tops}, "--plots"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(run(r.arguments, out, err), 1) << r.message;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}
