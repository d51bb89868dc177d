// The layers of crowns.gpkg: the tree list ("tops") and a crown layer per
// method, their fields in order, and how run.json describes them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gdal_priv.h>
#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>

#include "crownmap/plan/plan.h"

namespace forest::crownmap {

// The raster's coordinate system, none when it has none.
std::unique_ptr<OGRSpatialReference> spatialReference(const Plan& plan);

using Fields = std::vector<std::pair<std::string, OGRFieldType>>;

// The fields of the tree list, in order.
Fields topsFields(const Plan& plan);
// The fields of a crown layer, in order.
Fields crownFields();
// The columns of a layer's rows: its id, its geometry, its fields.
std::uint32_t rowColumns(const Fields& fields);

// The tree list's layer of crowns.gpkg.
OGRLayer* createTopsLayer(GDALDataset& gpkg, const std::string& path, const Plan& plan, const OGRSpatialReference* srs);
// The crown polygons' layer of one method.
OGRLayer* createCrownLayer(GDALDataset& gpkg, const std::string& path, const std::string& method,
                           const OGRSpatialReference* srs);

// What the tree list and the crown layers hold besides their geometry.
nlohmann::ordered_json treeListOf(const Plan& plan);

}  // namespace forest::crownmap
