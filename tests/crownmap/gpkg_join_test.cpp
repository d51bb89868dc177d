// The streamed join of merge parts into a GeoPackage, across the chunks of
// ids in which its layers take turns.
#include "crownmap/output/gpkg_join.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "crownmap/output/part_rows.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Parts of these many tops: every top a point in layer "points", every top
// whose id is not a multiple of 7 a square in layer "squares"; ids from 1 in
// each part, as the parts number them.
std::vector<JoinedPart> writeParts(const TempDir& dir, const std::vector<std::int64_t>& tops)
{
    std::vector<JoinedPart> parts;
    std::int64_t before = 0;
    for (std::size_t p = 0; p < tops.size(); ++p) {
        const std::string folder = dir.file("part" + std::to_string(p));
        fs::create_directories(folder);
        PartRowsWriter points(rowsFile(folder, "points"), 3), squares(rowsFile(folder, "squares"), 3);
        for (std::int64_t id = 1; id <= tops[p]; ++id) {
            const std::int64_t global = before + id;
            const double x = static_cast<double>(global % 400), y = static_cast<double>(global / 400);
            points.integer(id);
            points.geometry(OGRPoint(x + 0.5, y + 0.5));
            points.integer(id);
            points.endRow();
            if (global % 7 == 0) continue;
            OGRLinearRing ring;
            for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}}) ring.addPoint(x + dx, y + dy);
            OGRPolygon square;
            square.addRing(&ring);
            OGRMultiPolygon shape;
            shape.addGeometry(&square);
            squares.integer(id);
            squares.geometry(shape);
            squares.integer(id);
            squares.endRow();
        }
        points.commit();
        squares.commit();
        parts.push_back(JoinedPart{folder, tops[p]});
        before += tops[p];
    }
    return parts;
}

// A GeoPackage joined from the parts given in these groups, one add() each.
std::string join(const TempDir& dir, const std::string& name, const std::vector<std::vector<JoinedPart>>& groups, int threads)
{
    const std::string path = dir.file(name);
    const FixedDate date;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    GDALDatasetUniquePtr gpkg(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    EXPECT_TRUE(gpkg);
    const char* const options[] = {"SPATIAL_INDEX=NO", nullptr};
    std::vector<OGRLayer*> layers;
    for (const auto& [layerName, type] : {std::pair{"points", wkbPoint}, {"squares", wkbMultiPolygon}}) {
        OGRLayer* layer = gpkg->CreateLayer(layerName, nullptr, type, const_cast<char**>(options));
        OGRFieldDefn id("id", OFTInteger);
        EXPECT_EQ(layer->CreateField(&id), OGRERR_NONE);
        layers.push_back(layer);
    }
    {
        GpkgJoin joined(*gpkg, path, layers, threads);
        for (const std::vector<JoinedPart>& group : groups) joined.add(group);
        joined.finish();
    }
    gpkg.reset();
    return path;
}

// Parts whose rows cross the chunks of ids, given all at once, one by one or
// in other groups, joined on one thread or beside another: the same file,
// every feature once with its id moved past the parts above.
TEST(CrownmapJoin, PartsAcrossTheChunksGiveOneFileHoweverTheyCome)
{
    TempDir dir;
    GDALAllRegister();
    const std::int64_t chunk = GpkgJoin::CHUNK_IDS;
    // The first chunk ends inside the second part, the second in the last.
    const std::vector<JoinedPart> parts = writeParts(dir, {chunk / 2, chunk - 1, 3, chunk / 2 + 7});
    const std::string once = join(dir, "once.gpkg", {parts}, 1);
    const std::string bytes = testutil::readBytes(once);
    std::vector<std::vector<JoinedPart>> oneByOne;
    for (const JoinedPart& p : parts) oneByOne.push_back({p});
    const std::vector<std::vector<std::vector<JoinedPart>>> ways{
        oneByOne, {{parts[0], parts[1]}, {}, {parts[2], parts[3]}}, {{parts[0]}, {parts[1], parts[2], parts[3]}}};
    for (std::size_t w = 0; w < ways.size(); ++w)
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(w) + " on " + std::to_string(threads) + " threads");
            EXPECT_TRUE(testutil::readBytes(join(dir, "way.gpkg", ways[w], threads)) == bytes);
            fs::remove(dir.file("way.gpkg"));
        }

    const GDALDatasetUniquePtr gpkg(GDALDataset::Open(once.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(gpkg);
    const std::int64_t total = chunk / 2 + chunk - 1 + 3 + chunk / 2 + 7;
    OGRLayer* points = gpkg->GetLayerByName("points");
    OGRLayer* squares = gpkg->GetLayerByName("squares");
    EXPECT_EQ(points->GetFeatureCount(), total);
    EXPECT_EQ(squares->GetFeatureCount(), total - total / 7);
    // Around each end of a chunk and of a part, the features as written.
    for (const std::int64_t id : {std::int64_t{1}, chunk / 2, chunk / 2 + 1, chunk - 1, chunk, chunk + 1, total - 1, total}) {
        SCOPED_TRACE(id);
        const OGRFeatureUniquePtr point(points->GetFeature(id));
        ASSERT_TRUE(point);
        EXPECT_EQ(point->GetFieldAsInteger64("id"), id);
        const OGRPoint* p = point->GetGeometryRef()->toPoint();
        EXPECT_EQ(p->getX(), static_cast<double>(id % 400) + 0.5);
        EXPECT_EQ(p->getY(), static_cast<double>(id / 400) + 0.5);
        const OGRFeatureUniquePtr square(squares->GetFeature(id));
        EXPECT_EQ(square != nullptr, id % 7 != 0);
        if (square) {
            EXPECT_EQ(square->GetGeometryRef()->toMultiPolygon()->get_Area(), 1.0);
        }
    }
    // The spatial indexes hold every feature.
    points->SetSpatialFilterRect(0.0, 0.0, 400.0, static_cast<double>(total / 400 + 1));
    EXPECT_EQ(points->GetFeatureCount(), total);
    points->SetSpatialFilterRect(10.2, 100.2, 10.8, 100.8);
    EXPECT_EQ(points->GetFeatureCount(), 1);
}

}  // namespace
}  // namespace forest::crownmap::testing
