// The crown rasters (crowns_METHOD.tif): Int32 labels, the id of each
// cell's tree, from the tiles' label files.
#pragma once

#include <string>

#include "crownmap/pipeline/tile_rows.h"

namespace forest::crownmap {

// The crown raster of one method, a row of blocks at a time from the top
// down, each row's blocks from the left: the file's bytes do not depend on the
// tile size. Only the tiles that reach the block row are open; `jobs`
// threads compress.
void writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir, const std::string& method,
                      TileRows& rows, int jobs);

}  // namespace forest::crownmap
