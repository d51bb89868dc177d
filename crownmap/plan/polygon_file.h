// Polygon files (stands, an area of interest, tune's plots) read under one
// rule, in the raster's coordinate system:
//   - every feature is a polygon or multipolygon with at least one ring;
//   - every coordinate is a finite number, before and after reprojection;
//   - every ring is closed (its last point its first) and has four points;
//   - a polygon that is not valid (parts that overlap or nest, a ring that
//     crosses itself) is taken as the area it covers: its valid form by
//     GEOS (MakeValid, the union of overlapping parts), with a warning; one
//     that covers no area then is refused.
// A file without a coordinate system (none, or a GeoPackage's srs_id 0 or
// -1) is taken in the raster's, with a warning; one in another system is
// reprojected into it, with a warning.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ogr_geometry.h>

namespace forest::crownmap {

struct PolygonSource {
    std::string path;
    std::string layer;    // empty: the first layer (the first of polygons when firstPolygonLayer)
    std::string idField;  // empty, or the field of the ids ("fid" or the file's id column: the feature id)
    std::string what;     // "stand", "area", "plot": the word of the messages
    bool firstPolygonLayer = false;
};

struct PolygonFeature {
    std::int64_t fid = 0;
    nlohmann::json id;  // the id field's value (integer, text or null), else the feature id
    OGRGeometryUniquePtr geometry;
};

struct PolygonFile {
    std::vector<PolygonFeature> features;  // in the file's order
    bool textIds = false;                  // the id field is no integer field
};

// The features of the source in the system `srsWkt` (empty: the raster has
// none); adds the notes to `warnings`. Throws Failure naming the file, and the
// feature where one is at fault.
PolygonFile readPolygonFile(const PolygonSource& source, const std::string& srsWkt, std::vector<std::string>& warnings);

// The rule above for one geometry already in its final system: its valid
// form, `repaired` set when it was not valid. Throws Failure saying what is
// wrong (the caller names the file and the feature).
OGRGeometryUniquePtr validPolygon(const OGRGeometry& geometry, bool& repaired);

}  // namespace forest::crownmap
