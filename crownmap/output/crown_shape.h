// The one form of a crown's polygons, whatever drew them: polygonize in one
// tile, or the union of pieces cut by tile borders.
#pragma once

#include <cstdint>
#include <vector>

#include <ogr_geometry.h>

namespace forest::crownmap {

// The crown's cells, a Polygon or MultiPolygon in cell coordinates (every
// vertex a whole number), redrawn in the standard form:
// - a MultiPolygon of one polygon per 4-connected part, each ring simple
//   (parts touching at a corner are separate polygons; a hole touching its
//   exterior at a corner is a hole of its own);
// - a ring's vertices are exactly its corners, the first being its first
//   corner in row-major order of the raster;
// - exterior rings counter-clockwise and holes clockwise on the map, where
//   `mirrored` says the geotransform turns the cells' orientation (a north-up
//   raster's negative row height);
// - parts in the order of their exteriors' first corners, each part's holes
//   likewise.
// Equal cells give equal geometry, vertex for vertex. Throws Failure on a
// shape that is not made of whole cells.
OGRGeometryUniquePtr standardCrownShape(const OGRGeometry& cells, bool mirrored);

// The standard form of one piece as polygonizeLabels draws it (below), taken
// as drawn instead of redrawn: the MultiPolygon of that polygon, each ring
// turned round from the same first corner where `mirrored`. Null where the
// piece is not so drawn, or its rings meet at a corner: standardCrownShape
// then redraws it. Precondition: the rings bound whole cells (they neither
// cross nor overlap), as every piece a tile writes does.
OGRGeometryUniquePtr standardPieceShape(const std::vector<std::uint8_t>& wkb, bool mirrored);

// One 4-connected set of cells of one label: a Polygon in the standard form
// (not mirrored), as ISO WKB in little-endian byte order.
struct LabelPolygon {
    std::int32_t label = 0;
    std::vector<std::uint8_t> wkb;
};

// The polygons of a w x h raster of labels (row-major; 0 and below: no
// label), in cell coordinates shifted by (x0, y0), in the row-major order of
// their first cells: the standard form of each piece GDAL's polygonize draws
// with the raster as its own mask.
std::vector<LabelPolygon> polygonizeLabels(const std::int32_t* labels, std::int32_t w, std::int32_t h, std::int32_t x0,
                                           std::int32_t y0);

}  // namespace forest::crownmap
