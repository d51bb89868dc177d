// The cells of each stand and grid cell, counted by the tile that owns them
// (summary.bin in the tile's folder) and read back by the merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crownmap/inventory/figures.h"
#include "crownmap/plan/plan.h"
#include "crownmap/plan/zones.h"

namespace forest::crownmap {

// A tile's cell counts: one per stand, and one per grid cell met by its core.
struct TileSummary {
    std::vector<CellCounts> stands;
    Rect gridCells;
    std::vector<CellCounts> grid;  // row-major over gridCells
};

// The counts of the core's cells; valid is over the window, labels over the
// core (empty when no crown method ran). With valid empty the tile was not
// read: every count is 0.
TileSummary summariseTile(const Plan& plan, const Zones& zones, const Rect& core, const Rect& window,
                          const std::vector<std::uint8_t>& valid, const std::vector<std::int32_t>& labels);
void writeTileSummary(const std::string& path, const TileSummary& summary);
TileSummary readTileSummary(const Plan& plan, const std::string& workdir, std::int32_t index);

}  // namespace forest::crownmap
