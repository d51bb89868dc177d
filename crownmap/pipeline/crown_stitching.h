// Crowns cut by tile borders made whole: the pieces and cell figures of each
// crown gathered from every tile its cells lie in, written as one feature of
// a merge part's crown layer.
#pragma once

#include <cstdint>
#include <string>

#include "crownmap/pipeline/tile_rows.h"

namespace forest::crownmap {

// The crown polygons of one method of the crowns whose tops lie in the part's
// rows, from the tiles' pieces, into the part's folder: one feature per crown,
// a MultiPolygon in the standard form (crownmap/output/crown_shape.h), so that
// every tiling gives the same geometry. Returns the number of crowns. The
// shapes are drawn on up to `threads` threads, the same file whatever their
// number.
std::int64_t writeCrownPolygons(const std::string& folder, const Plan& plan, const std::string& workdir, const std::string& method,
                                TileRows& rows, int threads = 1);

}  // namespace forest::crownmap
