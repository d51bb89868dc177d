// The merge: the partial results of every tile become the final outputs,
// streamed tile by tile, never the whole raster in memory.
#pragma once

#include <string>

#include <gdal.h>

#include "crownmap/plan.h"

namespace forest::crownmap {

struct MergeSettings {
    double planSeconds = 0.0;  // 0 when unknown (a split run)
    int jobs = 1;              // threads for the crown rasters beside the GeoPackage
};

// Writes crowns.gpkg, crowns_flood.tif, crowns_grow.tif and run.json into
// outdir as one set (crownmap/result_set.h), which also removes what would
// describe an earlier result beside them: the statistics and overviews GIS
// tools left beside a replaced raster (.aux.xml, .ovr) and the crown raster
// of a method not run. Fails, naming them, when tiles are missing, and when
// the input is one of the outputs.
void mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData);

// Creates the output folder and those above it; fails naming it, and saying
// so when it is a file.
void createOutputFolder(const std::string& outdir);

// Indices of the tiles not yet complete for the plan in workdir.
std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir);

constexpr const char* CROWNMAP_VERSION = "crownmap 1.0";

}  // namespace forest::crownmap
