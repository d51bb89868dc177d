// The crown pieces of a label raster drawn plainly: GDAL's polygonize of the
// raster (masked by itself, 4-connected cells), each polygon it draws then
// redrawn in the standard form. Kept to check the tiles' own polygonize
// vertex for vertex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "crownmap/output/crown_shape.h"

namespace forest::reference {

// In the row-major order of the pieces' first cells, as polygonizeLabels
// gives them.
inline std::vector<crownmap::LabelPolygon> polygonizeWithGdal(const std::vector<std::int32_t>& labels, std::int32_t w,
                                                              std::int32_t h, std::int32_t x0, std::int32_t y0)
{
    GDALAllRegister();
    const GDALDatasetUniquePtr raster(GetGDALDriverManager()->GetDriverByName("MEM")->Create("", w, h, 1, GDT_Int32, nullptr));
    double grid[6] = {static_cast<double>(x0), 1.0, 0.0, static_cast<double>(y0), 0.0, 1.0};
    raster->SetGeoTransform(grid);
    GDALRasterBand* band = raster->GetRasterBand(1);
    if (band->RasterIO(GF_Write, 0, 0, w, h, const_cast<std::int32_t*>(labels.data()), w, h, GDT_Int32, 0, 0) != CE_None)
        throw std::runtime_error("the labels cannot be written");
    const GDALDatasetUniquePtr memory(GetGDALDriverManager()->GetDriverByName("Memory")->Create("", 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* layer = memory->CreateLayer("pieces", nullptr, wkbPolygon, nullptr);
    OGRFieldDefn field("label", OFTInteger);
    layer->CreateField(&field);
    if (GDALPolygonize(band, band, layer, 0, nullptr, nullptr, nullptr) != CE_None) throw std::runtime_error("polygonize failed");
    struct Drawn {
        double firstY, firstX;
        crownmap::LabelPolygon polygon;
    };
    std::vector<Drawn> drawn;
    for (auto& f : *layer) {
        const OGRGeometryUniquePtr shape = crownmap::standardCrownShape(*f->GetGeometryRef(), false);
        for (const OGRPolygon* p : *shape->toMultiPolygon()) {
            Drawn d{p->getExteriorRing()->getY(0), p->getExteriorRing()->getX(0), {f->GetFieldAsInteger(0), {}}};
            d.polygon.wkb.resize(static_cast<std::size_t>(p->WkbSize()));
            p->exportToWkb(wkbNDR, d.polygon.wkb.data(), wkbVariantIso);
            drawn.push_back(std::move(d));
        }
    }
    std::sort(drawn.begin(), drawn.end(),
              [](const Drawn& a, const Drawn& b) { return a.firstY != b.firstY ? a.firstY < b.firstY : a.firstX < b.firstX; });
    std::vector<crownmap::LabelPolygon> pieces;
    for (Drawn& d : drawn) pieces.push_back(std::move(d.polygon));
    return pieces;
}

}  // namespace forest::reference
