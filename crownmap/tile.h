// One tile of a plan: its tops and the crown cells of its core, written under
// the work folder as partial results for the merge (crownmap/tile_files.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crownmap/plan.h"
#include "crownmap/stands.h"
#include "crownmap/tile_files.h"

namespace forest::crownmap {

struct TileResult {
    std::vector<TileTop> tops;         // tops of the core, in cleanup order
    CrownLayer flood, grow;
    std::int32_t buffer = 0;           // the buffer that settled every top of the core
    TileSummary summary;               // its cells in the stands and the grid
    double seconds = 0.0;
};

// Told now and then the share of a tile done, 0 to 1, from the thread that
// computes it.
using TileProgress = std::function<void(double)>;

// The tile as a pure function of the plan and its index.
TileResult computeTile(const Plan& plan, std::int32_t index, const TileProgress& progress = {});

// Computes and writes a tile unless it is complete for this plan; true when it
// was computed.
bool runTile(const Plan& plan, std::int32_t index, const std::string& workdir, const TileProgress& progress = {});

}  // namespace forest::crownmap
