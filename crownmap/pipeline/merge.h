// The merge: the partial results of every tile become the final outputs,
// streamed tile by tile, never the whole raster in memory. It writes the
// merge parts still missing (crownmap/pipeline/merge_parts.h), then joins
// them in id order into crowns.gpkg (crownmap/output/gpkg_join.h), writes the
// stands, the grid and the crown rasters, and publishes them with run.json as
// one set. Whatever the parts' boundaries, the outputs are the same.
#pragma once

#include <string>
#include <vector>

#include <gdal.h>
#include <nlohmann/json.hpp>

#include "crownmap/pipeline/merge_parts.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

struct MergeSettings {
    double planSeconds = 0.0;  // 0 when unknown (a split run)
    int jobs = 1;              // threads for the missing parts, and for the crown rasters beside the GeoPackage
};

// What a merge wrote, for the run's last lines.
struct MergeSummary {
    nlohmann::ordered_json counts;       // run.json's
    std::vector<std::string> warnings;   // run.json's: the plan's, then the merge's
    std::size_t mergeWarnings = 0;       // the last ones, found by the merge
    std::vector<std::string> outputs;    // the files published, in outdir
};

// Writes crowns.gpkg, crowns_flood.tif, crowns_grow.tif and run.json into
// outdir as one set (crownmap/support/result_set.h), which also removes what would
// describe an earlier result beside them: the statistics and overviews GIS
// tools left beside a replaced raster (.aux.xml, .ovr) and the crown raster
// of a method not run. Fails, naming them, when tiles are missing, and when
// the input is one of the outputs. Uses the complete merge parts there and
// writes the missing ones first, a tile row each. Warns of a crown limit at
// or above the height limit, with the tops below it.
MergeSummary mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData);

// Creates the output folder and those above it; fails naming it, and saying
// so when it is a file.
void createOutputFolder(const std::string& outdir);

constexpr const char* CROWNMAP_VERSION = "crownmap 1.0";

}  // namespace forest::crownmap
