// Rasters written as GIS files for crownmap, and its outputs read back with
// GDAL and OGR.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/data.h"
#include "core/types.h"
#include "sample/sample_forest.h"
#include "test_support.h"

#include <sys/wait.h>

namespace forest::crownmap::testing {

// A plain value that tests copy and change in one field to make a variant. The heights lie row by
// row, cell (x, y) at y * nx + x, and there must be nx * ny of them, because writeGeoTiff hands
// GDAL that many.
struct GisRaster {
    std::int32_t nx = 0, ny = 0;
    Raster heights;
    // In GDAL's order: west edge, cell width, shift of x per row, north edge, shift of y per
    // column, cell height (negative, as rows run south). The centre of cell (0, 0) is therefore x
    // 755910.811 + 0.2 and y 5489798.082 - 0.2.
    std::array<double, 6> geotransform{755910.811, 0.4, 0.0, 5489798.082, 0.0, -0.4};
    int epsg = 32633;              // 0: none
    GDALDataType type = GDT_Float32;
    // Without this flag noData is not written, whatever its value.
    bool hasNoData = false;
    double noData = -9999.0;
    // The heights are written as they stand, not divided by the scale: for 6.5 m in centimetres,
    // put 650 in heights and 0.01 here.
    double scale = 1.0;            // the band's, written when not 1
    std::string unitType;          // the band's, written when given
    int bands = 1;                 // the heights in band 1, zeros in the others
};

// A sample forest of side x side cells of 0.4 m in UTM 33 North.
inline GisRaster sampleForest(std::int32_t side, std::uint32_t seed)
{
    sample::ForestOptions o;
    o.nx = side;
    o.ny = side;
    o.seed = seed;
    const sample::SampleForest forest = sample::generateForest(o);
    GisRaster r;
    r.nx = side;
    r.ny = side;
    r.heights = forest.heights;
    return r;
}

// An existing file at the path is replaced. The file is complete when this returns, because ds
// closes it on leaving the scope.
inline void writeGeoTiff(const GisRaster& r, const std::string& path)
{
    // Repeated registration does no harm. The readers below don't register drivers themselves, so
    // a test that writes no raster first has to do it.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const GDALDatasetUniquePtr ds(driver->Create(path.c_str(), r.nx, r.ny, r.bands, r.type, nullptr));
    if (!ds) throw std::runtime_error("cannot create " + path);
    ds->SetGeoTransform(const_cast<double*>(r.geotransform.data()));
    if (r.epsg != 0) {
        OGRSpatialReference srs;
        srs.importFromEPSG(r.epsg);
        ds->SetSpatialRef(&srs);
    }
    if (r.hasNoData) ds->GetRasterBand(1)->SetNoDataValue(r.noData);
    if (r.scale != 1.0) ds->GetRasterBand(1)->SetScale(r.scale);
    if (!r.unitType.empty()) ds->GetRasterBand(1)->SetUnitType(r.unitType.c_str());
    // Float to double is exact, and RasterIO then converts to the band's own type, so one path
    // serves Float32, Float64 and UInt16 bands.
    std::vector<double> values(r.heights.begin(), r.heights.end());
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, r.nx, r.ny, values.data(), r.nx, r.ny, GDT_Float64, 0, 0) != CE_None)
        throw std::runtime_error("cannot write " + path);
}

// Reads band 1 row by row, with 0 for a cell without a crown. The size is given back only through
// the pointers that are not null.
inline std::vector<std::int32_t> readLabels(const std::string& path, std::int32_t* nx = nullptr, std::int32_t* ny = nullptr)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds) throw std::runtime_error("cannot open " + path);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    // Widened before the multiplication: 50000 x 50000 cells are 2.5e9, more than an int holds.
    std::vector<std::int32_t> labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    if (ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, w, h, labels.data(), w, h, GDT_Int32, 0, 0) != CE_None)
        throw std::runtime_error("cannot read " + path);
    if (nx) *nx = w;
    if (ny) *ny = h;
    return labels;
}

// The comparison is exact, also for the doubles, so two equal lists of tops mean equal results and
// not merely close ones.
struct MapTop {
    std::int32_t id, column, row;
    double height, smoothed, diameter, x, y;
    bool operator==(const MapTop&) const = default;
};

// Keeps the order in which the layer gives its features; callers compare by index, so that order
// is part of what they check.
inline std::vector<MapTop> readTops(const std::string& gpkg)
{
    const GDALDatasetUniquePtr ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds) throw std::runtime_error("cannot open " + gpkg);
    std::vector<MapTop> tops;
    for (auto& f : *ds->GetLayerByName("tops")) {
        const OGRPoint* p = f->GetGeometryRef()->toPoint();
        tops.push_back(MapTop{f->GetFieldAsInteger("id"), f->GetFieldAsInteger("column"), f->GetFieldAsInteger("row"),
                              f->GetFieldAsDouble("height"), f->GetFieldAsDouble("smoothed_height"),
                              f->GetFieldAsDouble("expected_diameter_m"), p->getX(), p->getY()});
    }
    return tops;
}

// Share of the cells labelled in either raster that carry the same label in both.
// The same layers, features, attributes and geometries (as WKB).
inline void expectSameFeatures(const std::string& expectedGpkg, const std::string& actualGpkg)
{
    // The ASSERTs below end only this function, not the test that calls it.
    const GDALDatasetUniquePtr a(GDALDataset::Open(expectedGpkg.c_str(), GDAL_OF_VECTOR));
    const GDALDatasetUniquePtr b(GDALDataset::Open(actualGpkg.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(a && b) << actualGpkg;
    ASSERT_EQ(a->GetLayerCount(), b->GetLayerCount()) << actualGpkg;
    // A missing geometry becomes an empty byte list, so two missing ones are equal and one missing
    // against one present is a mismatch.
    const auto wkb = [](const OGRGeometry* g) {
        std::vector<unsigned char> bytes(g ? static_cast<std::size_t>(g->WkbSize()) : 0);
        if (g) g->exportToWkb(wkbNDR, bytes.data(), wkbVariantIso);
        return bytes;
    };
    // Layers are paired by name, so their order in the two files may differ; their features must
    // come in the same order.
    for (int i = 0; i < a->GetLayerCount(); ++i) {
        OGRLayer* left = a->GetLayer(i);
        OGRLayer* right = b->GetLayerByName(left->GetName());
        ASSERT_NE(right, nullptr) << left->GetName();
        SCOPED_TRACE(std::string(left->GetName()) + " of " + actualGpkg);
        EXPECT_EQ(left->GetGeomType(), right->GetGeomType());
        ASSERT_EQ(left->GetFeatureCount(), right->GetFeatureCount());
        left->ResetReading();
        right->ResetReading();
        for (OGRFeatureUniquePtr f(left->GetNextFeature()), g(right->GetNextFeature()); f && g;
             f.reset(left->GetNextFeature()), g.reset(right->GetNextFeature())) {
            EXPECT_EQ(f->GetFID(), g->GetFID());
            ASSERT_EQ(f->GetFieldCount(), g->GetFieldCount());
            // Reals are compared as numbers, since their text has fewer digits than a double and
            // could hide a small difference.
            for (int k = 0; k < f->GetFieldCount(); ++k) {
                if (f->GetFieldDefnRef(k)->GetType() == OFTReal)
                    EXPECT_EQ(f->GetFieldAsDouble(k), g->GetFieldAsDouble(k)) << "feature " << f->GetFID();
                else
                    EXPECT_STREQ(f->GetFieldAsString(k), g->GetFieldAsString(k)) << "feature " << f->GetFID();
            }
            EXPECT_EQ(wkb(f->GetGeometryRef()), wkb(g->GetGeometryRef())) << "feature " << f->GetFID();
        }
    }
}

// Cells empty in both are left out, or bare ground would raise the share. {1,1,0,2} against
// {1,0,0,2} gives 2 of 3. b needs at least as many cells as a.
inline double labelAgreement(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b)
{
    std::size_t labelled = 0, same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == 0 && b[i] == 0) continue;
        ++labelled;
        if (a[i] == b[i]) ++same;
    }
    return labelled == 0 ? 1.0 : static_cast<double>(same) / static_cast<double>(labelled);
}

// True when the two label rasters have the same cells labelled and the labels
// map one to one.
template <typename A, typename B>
bool sameCrownsUpToIds(const std::vector<A>& a, const std::vector<B>& b)
{
    if (a.size() != b.size()) return false;
    // Both directions are needed: with a = {1,2} and b = {5,5}, ab accepts 1 to 5 and 2 to 5, and
    // only ba sees that 5 already belongs to 1.
    std::map<std::int64_t, std::int64_t> ab, ba;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::int64_t x = a[i], y = b[i];
        if ((x == 0) != (y == 0)) return false;
        if (x == 0) continue;
        // emplace leaves an existing entry alone and returns it, so one call records a first
        // pairing and checks the later ones.
        if (ab.emplace(x, y).first->second != y) return false;
        if (ba.emplace(y, x).first->second != x) return false;
    }
    return true;
}

// The crownmap program run with these arguments (shell words), its stdout
// dropped: its exit status and its stderr.
struct ProgramOutcome {
    // The exit status, or -1 when the program did not exit by itself, as after a signal.
    int status;
    std::string err;
};

// The arguments go to the shell unchanged, so the caller quotes its paths. Each call with the same
// dir overwrites stderr.txt.
inline ProgramOutcome runCrownmapProgram(const testutil::TempDir& dir, const std::string& arguments)
{
    const std::string command = "'" + std::string(FOREST_BIN_DIR) + "/crownmap' " + arguments + " >/dev/null 2>'" +
                                dir.file("stderr.txt") + "'";
    const int status = std::system(command.c_str());
    return ProgramOutcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::readBytes(dir.file("stderr.txt"))};
}

}  // namespace forest::crownmap::testing
