// A merge part's files of rows: the GeoPackage geometries in them are byte
// for byte those GDAL's driver writes, and the rows come back as written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include "core/failure.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/output/part_rows.h"
#include "test_support.h"

namespace forest::crownmap::testing {
namespace {

using testutil::TempDir;

// Parses WKT and hands the geometry to the caller to own. Text that does not parse is recorded as
// a failure and gives a null pointer; the comparison below dereferences the result, so each
// literal has to be valid.
OGRGeometryUniquePtr fromWkt(const char* wkt)
{
    OGRGeometry* g = nullptr;
    EXPECT_EQ(OGRGeometryFactory::createFromWkt(wkt, nullptr, &g), OGRERR_NONE) << wkt;
    return OGRGeometryUniquePtr(g);
}

TEST(PartRows, GeometriesAreTheBlobsGdalWrites)
{
    initialiseGdal();
    // The literals cover a value as small as 1e-300, a polygon with a hole beside a second part,
    // and a lowest y of -0.30000000000000004 next to -0.3, which are neighbouring doubles, so any
    // rounding on the way shows up in the bytes.
    const struct {
        OGRwkbGeometryType layer;
        std::vector<const char*> wkt;
    } layers[] = {
        {wkbPoint, {"POINT (500000.25 5499999.75)", "POINT (-3.5 1e-300)", "POINT (0 0)"}},
        {wkbMultiPolygon,
         {"MULTIPOLYGON (((0 0,0 -1,1 -1,1 0,0 0)))",
          "MULTIPOLYGON (((500000.5 5500000,500000.5 5499998.5,500002 5499998.5,500002 5500000,500000.5 5500000),"
          "(500001 5499999.5,500001.5 5499999.5,500001.5 5499999,500001 5499999,500001 5499999.5)),"
          "((500003 5500000,500003 5499999.5,500003.5 5499999.5,500003.5 5500000,500003 5500000)))",
          "MULTIPOLYGON (((0.1 0.2,0.1 -0.30000000000000004,1.7 -0.3,1.7 0.2,0.1 0.2)))"}},
    };
    TempDir dir;
    const std::string path = dir.file("gdal.gpkg");
    {
        // The dataset lives only in this block, so it is closed and its contents are in the file
        // before SQLite opens the same path.
        GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_TRUE(ds);
        OGRSpatialReference srs;
        srs.importFromEPSG(32633);
        for (const auto& l : layers) {
            OGRLayer* layer = ds->CreateLayer(l.layer == wkbPoint ? "points" : "crowns", &srs, l.layer, nullptr);
            ASSERT_NE(layer, nullptr);
            for (const char* wkt : l.wkt) {
                OGRFeature f(layer->GetLayerDefn());
                // SetGeometryDirectly makes the feature the owner, so the pointer has to be
                // released or the geometry would be freed twice.
                f.SetGeometryDirectly(fromWkt(wkt).release());
                ASSERT_EQ(layer->CreateFeature(&f), OGRERR_NONE) << wkt;
            }
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const auto& l : layers) {
        const std::string table = l.layer == wkbPoint ? "points" : "crowns";
        sqlite3_stmt* s = nullptr;
        // The WHERE clause leaves the one row of gpkg_geometry_columns for this table, so the join
        // yields one row per feature, with the srs_id that belongs in the blob's header. Ordering
        // by fid returns the rows in the order of the literals.
        ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT t.geom, c.srs_id FROM " + table + " t, gpkg_geometry_columns c WHERE c.table_name = '" +
                                          table + "' ORDER BY t.fid")
                                             .c_str(),
                                     -1, &s, nullptr),
                  SQLITE_OK);
        for (const char* wkt : l.wkt) {
            ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << wkt;
            const auto* stored = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
            // Copied at once, since SQLite's pointer is valid only until the statement is stepped
            // again or finalized.
            const std::vector<std::uint8_t> gdal(stored, stored + sqlite3_column_bytes(s, 0));
            std::vector<std::uint8_t> ours{7};  // appended after what is there
            appendGpkgGeometry(*fromWkt(wkt), sqlite3_column_int(s, 1), ours);
            EXPECT_EQ(std::vector<std::uint8_t>(ours.begin() + 1, ours.end()), gdal) << wkt;
        }
        // sqlite3_close refuses a connection that still has unfinalized statements.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
}

TEST(PartRows, RowsComeBackAsWrittenWithTheirExtent)
{
    TempDir dir;
    const std::string path = dir.file("layer.rows");
    {
        PartRowsWriter out(path, 4);
        out.integer(1);
        out.geometry(OGRPoint(2.5, -1.0));
        out.real(0.1);
        out.null();
        out.endRow();
        out.integer(std::numeric_limits<std::int64_t>::max());
        out.geometry(OGRPoint(-7.0, 3.0));
        out.real(-0.0);
        out.integer(-5);
        out.endRow();
        out.integer(3);
        EXPECT_THROW(out.endRow(), Failure);  // a row of one value where four belong
    }
    EXPECT_FALSE(std::filesystem::exists(path));  // never committed
    {
        PartRowsWriter out(path, 4);
        for (int k = 0; k < 3000; ++k) {  // more than a buffer's worth
            out.integer(k);
            out.geometry(OGRPoint(k, -k));
            // In C++ the remainder takes the sign of -k, so the exponents run from 0 down to -999:
            // k = 1234 gives 2^-234. Each is an exact double, so the reader can be checked with
            // plain equality.
            out.real(std::ldexp(1.0, -k % 1000));
            out.null();
            out.endRow();
        }
        out.commit();
    }
    PartRowsReader in(path, 4);
    std::vector<PartRowsReader::Value> row;
    for (int k = 0; k < 3000; ++k) {
        ASSERT_TRUE(in.next(row)) << k;
        EXPECT_EQ(row[0].type, SQLITE_INTEGER);
        EXPECT_EQ(row[0].integer, k);
        std::vector<std::uint8_t> blob;
        // The expected blob carries srs_id 0, so this also fixes the id under which the writer
        // stores geometries.
        appendGpkgGeometry(OGRPoint(k, -k), 0, blob);
        EXPECT_EQ(std::vector<std::uint8_t>(row[1].bytes.begin(), row[1].bytes.end()), blob);
        EXPECT_EQ(row[2].type, SQLITE_FLOAT);
        EXPECT_EQ(row[2].real, std::ldexp(1.0, -k % 1000));
        EXPECT_EQ(row[3].type, SQLITE_NULL);
    }
    EXPECT_FALSE(in.next(row));
    OGREnvelope e;
    // k = 0 gives the point (0, 0) and k = 2999 the point (2999, -2999), the two corners of the
    // extent.
    ASSERT_TRUE(in.extent(e));
    EXPECT_EQ(e.MinX, 0.0);
    EXPECT_EQ(e.MaxX, 2999.0);
    EXPECT_EQ(e.MinY, -2999.0);
    EXPECT_EQ(e.MaxY, 0.0);
    EXPECT_THROW(PartRowsReader(path, 5), Failure);  // rows of another layer
}

}  // namespace
}  // namespace forest::crownmap::testing
