// The stands layer of crowns.gpkg and grid.tif: the figures of each stand and
// grid cell from the trees, read once in id order, and the tiles' cell counts.
#pragma once

#include <string>
#include <vector>

#include <gdal_priv.h>
#include <nlohmann/json.hpp>

#include "crownmap/inventory/figures.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

// Writes the stands layer into the GeoPackage and grid.tif at gridPath, from
// the trees (read once, in id order) and the tiles' summaries; returns the
// counts for run.json. Holds the sums of each stand and of one row of grid
// cells, never the trees; fails when the trees come out of id order.
nlohmann::ordered_json writeInventory(GDALDataset& gpkg, const std::string& gpkgPath, const std::string& gridPath,
                                      const Plan& plan, const std::string& workdir, const OGRSpatialReference* srs,
                                      const TreeStream& trees, bool diameters);

// A grid raster's value where a cell has no figure.
constexpr double GRID_NO_DATA = -9999.0;

// A grid raster of gw x gh cells of plan.inventory.gridCells raster cells, a
// Float64 band of each name (its description), GRID_NO_DATA marked: the form
// of grid.tif, to be filled. Fails naming the path.
GDALDatasetUniquePtr createGridRaster(const std::string& path, const Plan& plan, std::int32_t gw, std::int32_t gh,
                                      const std::vector<std::string>& names, const OGRSpatialReference* srs);

}  // namespace forest::crownmap
