// treematch --points: the pairs, the missed trees and the false tops as
// point layers of a GeoPackage, the same trees the table counts.
#include <gtest/gtest.h>

#include <string>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "run_treematch.h"
#include "test_support.h"

using forest::match::testing::run;
namespace testutil = forest::testutil;

TEST(PointLayers, MatchedMissedAndFalseTopsAsTheTableCountsThem)
{
    testutil::TempDir dir;
    testutil::writeText(dir.file("ref.tsv"), "X\tY\tHeight\n100\t200\t12\n110\t200\t17\n120\t200\t31\n");
    testutil::writeText(dir.file("tops.csv"), "x,y,height\n120.5,200,31.5\n110,201.5,18.5\n150,150,9.5\n");
    std::string out, err;
    ASSERT_EQ(run({"--points", dir.file("points.gpkg"), dir.file("ref.tsv"), dir.file("tops.csv")}, out, err), 0) << err;

    GDALAllRegister();
    GDALDatasetUniquePtr points(GDALDataset::Open(dir.file("points.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(points);
    struct Expected {
        const char* layer;
        GIntBig count;
        double firstHeight;
    };
    for (const Expected& e : {Expected{"matched", 2, 18.5}, Expected{"missed", 1, 12}, Expected{"false", 1, 9.5}}) {
        SCOPED_TRACE(e.layer);
        OGRLayer* layer = points->GetLayerByName(e.layer);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->GetFeatureCount(), e.count);
        const OGRFeatureUniquePtr first(layer->GetNextFeature());
        EXPECT_EQ(first->GetFieldAsDouble("height"), e.firstHeight);
    }
    // Pairs in the order of the reference trees: first the 17 m tree with its 18.5 m top.
    points->GetLayerByName("matched")->ResetReading();
    const OGRFeatureUniquePtr pair(points->GetLayerByName("matched")->GetNextFeature());
    EXPECT_EQ(pair->GetFieldAsDouble("reference_height"), 17);
    EXPECT_EQ(pair->GetFieldAsDouble("distance_m"), 1.5);

    EXPECT_EQ(run({"--points", dir.file("two.gpkg"), dir.file("ref.tsv"), dir.file("tops.csv"), dir.file("tops.csv")},
                  out, err),
              1);
    EXPECT_NE(err.find("one maxima file"), std::string::npos) << err;
}
