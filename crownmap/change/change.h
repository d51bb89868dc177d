// crownmap change OLD NEW OUTDIR: what became of every tree between two dates.
//
// Both canopy height rasters are run through crownmap's own chain with the
// same options (OUTDIR/old and OUTDIR/new, standard result sets); the first
// date's tops are paired one to one with the second date's within the
// largest distance (treematch's matching), after moving the second date by
// the shift between the georeferences when it is aligned; every tree gets a
// status (crownmap/change/tree_change.h). The outputs, published together once
// everything is checked and written:
//   change.gpkg      layers trees, lost_crowns and, with stands, stands
//   change.tif       band 1 NEW - OLD on OLD's grid, band 2 canopy lost (0/1)
//   change_grid.tif  with a grid, the stand figures per grid cell
//   run.json         the settings, the alignment and the counts
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gdal.h>

#include "crownmap/change/tree_change.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/plan/options.h"

namespace forest::crownmap {

// The default largest distance between a tree's tops at both dates, m; at
// least the diagonal of the coarser raster's cell.
constexpr double CHANGE_DISTANCE = 1.5;
// With fewer than this share of the tall standing trees paired, the dates'
// georeferences are further apart than the largest distance.
constexpr double LEAST_PAIRED_SHARE = 0.5;

struct ChangeSettings {
    Options options;                    // the detection, crowns and inventory of both dates
    RunSettings run;                    // jobs, quiet, tile size as a limit
    std::optional<double> maxDistance;  // none: the default above
    bool align = false;
    ChangeRules rules;
};

// The whole change run; progress on `progress` (GDAL's form). Throws Failure
// with nothing written for inputs that make no change: rasters in different
// coordinate systems or without a common cell, georeferences further apart
// than the largest distance. Returns the warnings (also in run.json).
std::vector<std::string> runChange(const std::string& oldChm, const std::string& newChm, const std::string& outdir,
                                   const ChangeSettings& settings, GDALProgressFunc progress, void* progressData);

}  // namespace forest::crownmap
