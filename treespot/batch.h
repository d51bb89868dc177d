// The detection batch: a control file of rasters and parameter sets, each value
// on its own line.
//
//   number of rasters
//   per raster:   path, width, height, pixel size, easting, northing,
//                 number of analyses
//   per analysis: kernel (-1..4), height limit, allometry weight,
//                 slope-break weight, semivariance weight, output path
//
// Every value goes into its window field (held to the field's range) and the
// handlers read it back from there, in the order a user would press them.
#pragma once

#include <string>

#include "treespot/app.h"

namespace forest::treespot {

// Runs the batch of controlFile and reports "Hotovo!" through the host. Any
// failure ends the run where it occurs; files written before it remain.
void runDetectionBatch(TreespotApp& app, const std::string& controlFile);

}  // namespace forest::treespot
