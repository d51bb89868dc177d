// The GeoPackage's spatial index, written in bulk after the features: the
// standard R-tree that GDAL, QGIS and SQLite read, holding the same boxes as
// the index SQLite builds itself, and answering window queries as a scan of
// every feature does.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/failure.h"
#include "crownmap/output/gpkg_rtree.h"
#include "crownmap/pipeline/run.h"
#include "crownmap_support.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The rows of a query, each row's columns joined by '|'.
std::vector<std::string> rows(GDALDataset& ds, const std::string& sql)
{
    std::vector<std::string> out;
    OGRLayer* result = ds.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    EXPECT_NE(result, nullptr) << sql;
    if (!result) return out;
    for (auto& f : *result) {
        std::string row;
        for (int k = 0; k < f->GetFieldCount(); ++k) row += (k ? "|" : "") + std::string(f->GetFieldAsString(k));
        out.push_back(row);
    }
    ds.ReleaseResultSet(result);
    return out;
}

// The layer's R-tree is sound and holds the boxes of the index GDAL builds
// afresh, row by row, in `rebuilt` (a copy of the same file).
void expectSQLitesBoxes(GDALDataset& ds, GDALDataset& rebuilt, const std::string& name)
{
    const std::string rtree = "rtree_" + name + "_geom";
    EXPECT_EQ(rows(ds, "SELECT rtreecheck('" + rtree + "')"), std::vector<std::string>{"ok"});
    rows(rebuilt, "SELECT DisableSpatialIndex('" + name + "', 'geom')");
    rows(rebuilt, "SELECT CreateSpatialIndex('" + name + "', 'geom')");
    const std::string boxes = "SELECT id, minx, maxx, miny, maxy FROM \"" + rtree + "\" ORDER BY id";
    const std::vector<std::string> bulk = rows(ds, boxes);
    EXPECT_EQ(static_cast<GIntBig>(bulk.size()), ds.GetLayerByName(name.c_str())->GetFeatureCount());
    EXPECT_EQ(bulk, rows(rebuilt, boxes));
}

std::set<GIntBig> filtered(OGRLayer& layer, double x0, double y0, double x1, double y1)
{
    std::set<GIntBig> ids;
    layer.SetSpatialFilterRect(x0, y0, x1, y1);
    for (auto& f : layer) ids.insert(f->GetFID());
    layer.SetSpatialFilter(nullptr);
    return ids;
}

std::set<GIntBig> scanned(OGRLayer& layer, double x0, double y0, double x1, double y1)
{
    OGRPolygon window;
    OGRLinearRing ring;
    for (const auto& [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}) ring.addPoint(x, y);
    window.addRing(&ring);
    std::set<GIntBig> ids;
    for (auto& f : layer) {
        OGREnvelope e;
        f->GetGeometryRef()->getEnvelope(&e);
        if (e.MaxX >= x0 && e.MinX <= x1 && e.MaxY >= y0 && e.MinY <= y1 && f->GetGeometryRef()->Intersects(&window))
            ids.insert(f->GetFID());
    }
    return ids;
}

TEST(CrownmapIndex, TheBulkRtreeIsStandardHoldsSQLitesBoxesAndAnswersWindows)
{
    TempDir dir;
    writeGeoTiff(sampleForest(500, 4), dir.file("chm.tif"));
    Options o;
    o.tileSize = 128;
    runCrownmap(dir.file("chm.tif"), dir.file("out"), o, RunSettings{1, true});
    // The same file with the index that SQLite builds row by row through GDAL.
    fs::copy_file(dir.file("out/crowns.gpkg"), dir.file("rebuilt.gpkg"));
    const GDALDatasetUniquePtr rebuilt(GDALDataset::Open(dir.file("rebuilt.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    const GDALDatasetUniquePtr ds(GDALDataset::Open(dir.file("out/crowns.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(ds && rebuilt);
    ASSERT_EQ(ds->GetLayerCount(), 3);
    for (const std::string name : {"tops", "crowns_flood", "crowns_grow"}) {
        SCOPED_TRACE(name);
        const std::string rtree = "rtree_" + name + "_geom";
        EXPECT_EQ(rows(*ds, "SELECT extension_name, scope FROM gpkg_extensions WHERE table_name = '" + name +
                                "' AND column_name = 'geom'"),
                  std::vector<std::string>{"gpkg_rtree_index|write-only"});
        EXPECT_EQ(rows(*ds, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '" + rtree + "_%'"),
                  std::vector<std::string>{"6"});
        expectSQLitesBoxes(*ds, *rebuilt, name);

        OGRLayer& layer = *ds->GetLayerByName(name.c_str());
        OGREnvelope all;
        ASSERT_EQ(layer.GetExtent(&all), OGRERR_NONE);
        const double w = all.MaxX - all.MinX, h = all.MaxY - all.MinY;
        // Windows: a corner, a thin strip across, the middle, all of it, beside it.
        for (const auto& [a, b, c, d] : {std::array{0.0, 0.0, 0.1, 0.1}, {0.0, 0.5, 1.0, 0.502}, {0.3, 0.4, 0.6, 0.55},
                                         {-0.1, -0.1, 1.1, 1.1}, {1.01, 0.0, 1.5, 1.0}}) {
            const double x0 = all.MinX + a * w, y0 = all.MinY + b * h, x1 = all.MinX + c * w, y1 = all.MinY + d * h;
            const std::set<GIntBig> expected = scanned(layer, x0, y0, x1, y1);
            EXPECT_EQ(filtered(layer, x0, y0, x1, y1), expected) << x0 << " " << y0 << " " << x1 << " " << y1;
            if (a < 0.0) {
                EXPECT_EQ(static_cast<GIntBig>(expected.size()), layer.GetFeatureCount());
            }
        }
    }
    // GDAL's triggers are back in place: a feature added later counts and is
    // indexed.
    fs::copy_file(dir.file("out/crowns.gpkg"), dir.file("live.gpkg"));
    const GDALDatasetUniquePtr live(GDALDataset::Open(dir.file("live.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    ASSERT_TRUE(live);
    for (const std::string name : {"tops", "crowns_flood"}) {
        SCOPED_TRACE(name);
        const std::string count = "SELECT feature_count FROM gpkg_ogr_contents WHERE table_name = '" + name + "'";
        const std::string boxes = "SELECT count(*) FROM rtree_" + name + "_geom";
        const std::vector<std::string> before = rows(*live, count);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(rows(*live, boxes), before);
        live->ExecuteSQL(("INSERT INTO " + name + " (geom) SELECT geom FROM " + name + " WHERE fid = 1").c_str(), nullptr, nullptr);
        const std::vector<std::string> after{std::to_string(std::stoll(before[0]) + 1)};
        EXPECT_EQ(rows(*live, count), after);
        EXPECT_EQ(rows(*live, boxes), after);
    }
}

// Layers of every depth of tree: none, one cell, a full root, two levels,
// three levels; boxes of points and of polygons on both sides of zero, where
// the rounding to single precision goes both ways.
TEST(CrownmapIndex, ABulkTreeOfAnySizeHoldsTheBoxesSQLiteWould)
{
    TempDir dir;
    GDALAllRegister();
    const std::string path = dir.file("layers.gpkg");
    {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        const GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_TRUE(ds);
        const char* const options[] = {"SPATIAL_INDEX=NO", nullptr};
        for (const int count : {0, 1, 51, 52, 2602, 6000}) {
            for (const bool polygons : {false, true}) {
                const std::string name = (polygons ? "polygons_" : "points_") + std::to_string(count);
                OGRLayer* layer = ds->CreateLayer(name.c_str(), nullptr, polygons ? wkbPolygon : wkbPoint, const_cast<char**>(options));
                ASSERT_NE(layer, nullptr);
                BulkRtree index(*ds, *layer, path);
                ds->StartTransaction();
                OGRFeature f(layer->GetLayerDefn());
                for (int i = 0; i < count; ++i) {
                    const double x = -1234.567 + (i % 97) * 25.37, y = 5489798.083 - (i / 97) * 13.91 - (i % 7) * 0.1;
                    if (polygons) {
                        OGRPolygon p;
                        OGRLinearRing ring;
                        for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, {3.3, 0.1}, {2.9, 4.7}, {0.0, 0.0}}) ring.addPoint(x + dx, y + dy);
                        p.addRing(&ring);
                        f.SetGeometry(&p);
                    } else {
                        OGRPoint p(x, y);
                        f.SetGeometry(&p);
                    }
                    f.SetFID(i + 1);
                    ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
                    index.add(i + 1, *f.GetGeometryRef());
                }
                ds->CommitTransaction();
                index.finish();
            }
        }
    }
    fs::copy_file(path, dir.file("rebuilt.gpkg"));
    const GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    const GDALDatasetUniquePtr rebuilt(GDALDataset::Open(dir.file("rebuilt.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    ASSERT_TRUE(ds && rebuilt);
    for (int i = 0; i < ds->GetLayerCount(); ++i) {
        const std::string name = ds->GetLayer(i)->GetName();
        SCOPED_TRACE(name);
        expectSQLitesBoxes(*ds, *rebuilt, name);
    }
    // A feature added later goes into the tree through the trigger put back.
    const GDALDatasetUniquePtr update(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    OGRLayer* layer = update->GetLayerByName("points_2602");
    OGRFeature f(layer->GetLayerDefn());
    OGRPoint p(-5000.5, 17.25);
    f.SetGeometry(&p);
    ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    EXPECT_EQ(filtered(*layer, -5001.0, 17.0, -5000.0, 18.0), std::set<GIntBig>{f.GetFID()});
    EXPECT_EQ(rows(*update, "SELECT rtreecheck('rtree_points_2602_geom')"), std::vector<std::string>{"ok"});
}

// Sorted in runs through the temporary file, of one box, a few or many, the
// tree is the one sorted in memory, byte for byte in the file, whether the
// boxes come as geometries or as boxes, and whether it is packed as it is
// written or before, on one thread or several; the temporary file is never
// seen in the folder, while the runs are written, after the tree is, or after
// a failure.
TEST(CrownmapIndex, SortedInRunsOnDiskTheTreeIsTheSameAndNoFileStays)
{
    TempDir dir;
    GDALAllRegister();
    CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", "2000-01-01T00:00:00.000Z");
    // The files of the folder, but SQLite's journals.
    const auto folder = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (!entry.path().string().ends_with("-journal")) names.insert(entry.path().filename().string());
        return names;
    };
    std::set<std::string> during;  // the folder while the last runs are held
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    const char* const options[] = {"SPATIAL_INDEX=NO", nullptr};
    // Its runs, or none when the file cannot be written.
    // `packing`: threads that pack the tree before it is written, 0 for none.
    const auto write = [&](const std::string& name, std::size_t runEntries, bool boxes, int packing = 0) {
        std::size_t runs = 0;
        const std::string path = dir.file(name);
        GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!ds) return runs;
        for (const int count : {1, 52, 9000}) {
            OGRLayer* layer = ds->CreateLayer(("polygons_" + std::to_string(count)).c_str(), nullptr, wkbPolygon,
                                              const_cast<char**>(options));
            if (!layer) return std::size_t{0};
            BulkRtree index(*ds, *layer, path, runEntries);
            ds->StartTransaction();
            OGRFeature f(layer->GetLayerDefn());
            for (int i = 0; i < count; ++i) {
                // Equal centres in x in every column of 97.
                const double x = -1234.567 + (i % 97) * 25.37, y = 5489798.083 - (i / 97) * 13.91 - (i % 7) * 0.1;
                OGRPolygon p;
                OGRLinearRing ring;
                for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, {3.3, 0.1}, {2.9, 4.7}, {0.0, 0.0}}) ring.addPoint(x + dx, y + dy);
                p.addRing(&ring);
                f.SetGeometry(&p);
                f.SetFID(i + 1);
                if (layer->CreateFeature(&f) != OGRERR_NONE) return std::size_t{0};
                if (boxes) {
                    OGREnvelope e;
                    p.getEnvelope(&e);
                    index.add(rtreeEntry(i + 1, e));
                } else {
                    index.add(i + 1, p);
                }
            }
            during = folder();
            ds->CommitTransaction();
            if (packing > 0) index.prepare(packing);
            index.finish();
            runs += index.runs();
        }
        return runs;
    };
    EXPECT_EQ(write("memory.gpkg", BulkRtree::RUN_ENTRIES, false), 0u);
    const std::string inMemory = testutil::readBytes(dir.file("memory.gpkg"));
    for (const std::size_t runEntries : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE(runEntries);
        const std::string name = "runs.gpkg";
        EXPECT_GE(write(name, runEntries, runEntries != 7), 9000u / runEntries);
        EXPECT_TRUE(testutil::readBytes(dir.file(name)) == inMemory);
        EXPECT_EQ(during, (std::set<std::string>{"memory.gpkg", name}));
        EXPECT_EQ(folder(), (std::set<std::string>{"memory.gpkg", name}));
        fs::remove(dir.file(name));
    }
    for (const auto& [runEntries, packing] : {std::pair{BulkRtree::RUN_ENTRIES, 1}, {BulkRtree::RUN_ENTRIES, 3}, {std::size_t{1000}, 4}}) {
        SCOPED_TRACE(std::to_string(runEntries) + " packed on " + std::to_string(packing));
        write("packed.gpkg", runEntries, false, packing);
        EXPECT_TRUE(testutil::readBytes(dir.file("packed.gpkg")) == inMemory);
        fs::remove(dir.file("packed.gpkg"));
    }

    // Failures: no temporary file beside the path, and a tree that cannot be
    // written after its runs.
    const GDALDatasetUniquePtr ds(driver->Create(dir.file("failing.gpkg").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* unreachable = ds->CreateLayer("unreachable", nullptr, wkbPoint, const_cast<char**>(options));
    OGRLayer* layer = ds->CreateLayer("failing", nullptr, wkbPoint, const_cast<char**>(options));
    ASSERT_TRUE(unreachable && layer);
    {
        BulkRtree index(*ds, *unreachable, dir.file("gone/failing.gpkg"), 2);
        try {
            for (int i = 1; i <= 3; ++i) index.add(RtreeEntry{i, 0.0f, 1.0f, 0.0f, 1.0f});
            ADD_FAILURE() << "a temporary file in a missing folder";
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find("gone/failing.gpkg"), std::string::npos) << e.what();
        }
    }
    {
        BulkRtree index(*ds, *layer, dir.file("failing.gpkg"), 2);
        for (int i = 1; i <= 10; ++i) index.add(RtreeEntry{i, 0.0f, 1.0f, 0.0f, 1.0f});
        ds->ExecuteSQL("DROP TABLE rtree_failing_geom", nullptr, nullptr);
        EXPECT_THROW(index.finish(), Failure);
        EXPECT_EQ(folder(), (std::set<std::string>{"memory.gpkg", "failing.gpkg"}));
    }
    EXPECT_EQ(folder(), (std::set<std::string>{"memory.gpkg", "failing.gpkg"}));
    CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", nullptr);
}

}  // namespace
}  // namespace forest::crownmap::testing
