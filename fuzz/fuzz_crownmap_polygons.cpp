// The polygon files of stands, an area and tune's plots, under their one rule:
// every feature accepted is a valid polygon or multipolygon of finite
// coordinates and closed rings, and its zone answers for any cell; any other
// file is a Failure naming it. The first byte chooses the reader (stands with
// an id field, an area, plots) and the file: the other bytes as a GeoJSON
// text, or as the coordinates of a GeoPackage's polygons (pairs of 16-bit
// numbers; a few values stand for NaN, infinity and a ring's or a polygon's
// end), so that the geometry rule is reached as often as the file formats.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/plan/polygon_file.h"
#include "crownmap/plan/zones.h"
#include "crownmap/support/gdal_support.h"
#include "fuzz_support.h"

namespace {

constexpr std::int16_t RING_END = 0x7ff0, POLYGON_END = 0x7ff1, NOT_A_NUMBER = 0x7ff2, INFINITE = 0x7ff3;

double coordinate(std::int16_t v, double origin)
{
    if (v == NOT_A_NUMBER) return std::numeric_limits<double>::quiet_NaN();
    if (v == INFINITE) return std::numeric_limits<double>::infinity();
    return origin + v * 0.25;
}

// One feature of a multipolygon from the coordinates, rings closed or not as given.
bool writeGeoPackage(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::filesystem::remove(path);
    const GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!ds) return false;
    OGRSpatialReference srs;
    srs.importFromEPSG(32633);
    OGRLayer* layer = ds->CreateLayer("shapes", &srs, wkbUnknown, nullptr);
    OGRFieldDefn id("id", OFTInteger64);
    layer->CreateField(&id);
    auto polygons = std::make_unique<OGRMultiPolygon>();
    auto polygon = std::make_unique<OGRPolygon>();
    auto ring = std::make_unique<OGRLinearRing>();
    const auto endRing = [&] {
        if (ring->getNumPoints() > 0) polygon->addRingDirectly(ring.release());
        ring = std::make_unique<OGRLinearRing>();
    };
    const auto endPolygon = [&] {
        endRing();
        if (!polygon->IsEmpty()) polygons->addGeometryDirectly(polygon.release());
        polygon = std::make_unique<OGRPolygon>();
    };
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const auto x = static_cast<std::int16_t>(data[i] | data[i + 1] << 8);
        const auto y = static_cast<std::int16_t>(data[i + 2] | data[i + 3] << 8);
        if (x == RING_END) endRing();
        else if (x == POLYGON_END) endPolygon();
        else ring->addPoint(coordinate(x, 500000.0), coordinate(y, 6000000.0));
    }
    endPolygon();
    OGRFeature f(layer->GetLayerDefn());
    f.SetField(0, static_cast<GIntBig>(size));
    f.SetGeometryDirectly(polygons.release());
    return layer->CreateFeature(&f) == OGRERR_NONE;
}

void requireSound(const OGRGeometry& g)
{
    const OGRwkbGeometryType type = wkbFlatten(g.getGeometryType());
    if (type != wkbPolygon && type != wkbMultiPolygon) forest::fuzz::broken("a shape accepted that is no polygon");
    if (g.IsEmpty() || !g.IsValid()) forest::fuzz::broken("a polygon accepted that is empty or not valid");
    const auto rings = [](const OGRPolygon& p) {
        for (const OGRLinearRing* r : p) {
            const int n = r->getNumPoints();
            if (n < 4 || r->getX(0) != r->getX(n - 1) || r->getY(0) != r->getY(n - 1)) forest::fuzz::broken("a ring accepted open");
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(r->getX(i)) || !std::isfinite(r->getY(i))) forest::fuzz::broken("a coordinate accepted not finite");
        }
    };
    if (type == wkbPolygon) rings(*g.toPolygon());
    else
        for (const OGRPolygon* p : *g.toMultiPolygon()) rings(*p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        forest::crownmap::initialiseGdal();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const int reader = data[0] % 3;
    const bool text = (data[0] / 3) % 2 == 0;
    const std::string path = text ? forest::fuzz::writeInput("shapes.geojson", data + 1, size - 1)
                                  : (forest::fuzz::scratch() / "shapes.gpkg").string();
    if (!text && !writeGeoPackage(path, data + 1, size - 1)) return 0;
    forest::crownmap::PolygonSource source{path, "", reader == 0 ? "id" : "", reader == 0 ? "stand" : reader == 1 ? "area" : "plot",
                                           reader == 2};
    std::vector<std::string> warnings;
    forest::crownmap::PolygonFile file;
    try {
        file = forest::crownmap::readPolygonFile(source, "EPSG:32633", warnings);
    } catch (const forest::Failure&) {
        return 0;
    }
    const std::array<double, 6> geotransform{499000.0, 1.0, 0.0, 6009000.0, 0.0, -1.0};
    for (const forest::crownmap::PolygonFeature& f : file.features) {
        requireSound(*f.geometry);
        const forest::crownmap::Zone zone(*f.geometry, geotransform);
        const forest::crownmap::Rect& e = zone.extent();
        for (const std::int32_t row : {e.y0, (e.y0 + e.y1) / 2, e.y1 - 1})
            zone.spans(row, e.x0, std::min(e.x1, e.x0 + 4096), [](std::int32_t, std::int32_t) {});
    }
    return 0;
}
