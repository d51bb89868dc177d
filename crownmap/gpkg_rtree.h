// A GeoPackage layer's R-tree written in one pass after its features, packed
// and in sorted order, instead of SQLite inserting each feature's box into it
// through a trigger (tens of thousands of instructions a feature).
//
// The layer keeps the standard index (the rtree virtual table, GDAL's
// triggers and its gpkg_extensions row): BulkRtree makes it while the layer
// is empty, holds back only the insert trigger while the features are
// written, then writes the tree's nodes straight into the rtree's tables and
// puts the trigger back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

namespace forest::crownmap {

// A feature's box as SQLite's R-tree keeps it: single precision, rounded
// outwards.
struct RtreeEntry {
    std::int64_t id = 0;
    float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
};

RtreeEntry rtreeEntry(std::int64_t id, const OGREnvelope& box);

class BulkRtree {
public:
    // Right after the layer (created with SPATIAL_INDEX=NO) and its fields,
    // before any feature.
    BulkRtree(GDALDataset& gpkg, OGRLayer& layer, std::string path);

    // Every feature written that has a geometry.
    void add(std::int64_t id, const OGRGeometry& geometry);
    // The same by the geometry's box, not empty.
    void add(std::int64_t id, const OGREnvelope& box);

    // After the last feature: the tree written, the trigger back.
    void finish();

private:
    GDALDataset& gpkg_;
    std::string path_, table_, triggerSql_;
    std::vector<RtreeEntry> entries_;
};

}  // namespace forest::crownmap
