// One tile of a plan: its tops and the crown cells of its core, written under
// the work folder as partial results for the merge.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "crownmap/plan.h"

namespace forest::crownmap {

struct TileTop {
    std::int32_t column = 0, row = 0;  // in the whole raster
    float height = 0.0f;               // source height
    float smoothed = 0.0f;             // filtered height
    double diameter = 0.0;             // expected crown diameter of the cleanup, map units
};

// A crown met in a tile's core: its top and its cells in that core.
struct CrownPart {
    std::int32_t column = 0, row = 0;  // of its top
    std::int64_t cells = 0;
    double heightSum = 0.0;            // source heights, in row-major order of the core
    float heightMax = 0.0f;
};

// One 4-connected piece of a crown part in a tile's core, as GDAL's polygonize
// draws it, in cell coordinates of the whole raster (column, row of the cell
// corners: whole numbers, exact in double).
struct CrownPiece {
    std::int32_t label = 0;            // of the core raster
    std::vector<std::uint8_t> wkb;     // a Polygon
};

struct CrownLayer {
    std::vector<CrownPart> parts;      // label L of the core raster is parts[L - 1]
    std::vector<std::int32_t> labels;  // core width * core height, 0: no crown
    std::vector<CrownPiece> pieces;    // by their crowns' tops, then in polygonize order
};

struct TileResult {
    std::vector<TileTop> tops;         // tops of the core, in cleanup order
    CrownLayer flood, grow;
    std::int32_t buffer = 0;           // the buffer that settled every top of the core
    double seconds = 0.0;
};

// The tile as a pure function of the plan and its index.
TileResult computeTile(const Plan& plan, std::int32_t index);

std::string tileFolder(const std::string& workdir, std::int32_t index);
bool tileComplete(const std::string& workdir, std::int32_t index, const std::string& planKey);
// Computes and writes a tile unless it is complete for this plan; true when it
// was computed.
bool runTile(const Plan& plan, std::int32_t index, const std::string& workdir);

// Reading back what runTile wrote.
std::vector<TileTop> readTileTops(const std::string& workdir, std::int32_t index);
CrownLayer readCrownLayer(const std::string& workdir, std::int32_t index, const std::string& method,
                          std::int32_t width, std::int32_t height);
std::vector<CrownPart> readCrownParts(const std::string& workdir, std::int32_t index, const std::string& method);

// A tile's crown pieces, one at a time, in the order of their crowns' tops
// (row-major), each crown's pieces in polygonize order.
class CrownPieceReader {
public:
    CrownPieceReader(const std::string& workdir, std::int32_t index, const std::string& method);
    bool next(CrownPiece& piece);  // false after the last
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ifstream in_;
    std::uint64_t left_ = 0;
};

struct TileMeta {
    std::int64_t tops = 0;
    std::int32_t buffer = 0;  // its crowns' tops lie in plan.windowAround(core, buffer)
    double seconds = 0.0;
};
TileMeta readTileMeta(const std::string& workdir, std::int32_t index);

}  // namespace forest::crownmap
