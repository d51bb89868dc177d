// The files of one tile in the work folder: what the tile step writes and the
// merge reads. A tile's folder, tile_NNNNNN (the index, six digits or more),
// holds
//   meta.json         {"plan": the plan's key, "format": TILE_FORMAT, "index",
//                     "tops": their count, "buffer", "seconds"}, compact, one line
//   tops.bin          the tops of the core: a uint64 count, then TileTop records
//   METHOD.bin        the crowns met in the core: a uint64 count, then CrownPart
//                     records (METHOD is "flood" or "grow", for each method run)
//   METHOD.labels     the core's labels (1.. as the CrownPart records, 0 none):
//                     an int32 width and height (the core's), then row by row
//                     runs of one label, each its length (1 or more, within
//                     the row) and its label as unsigned LEB128 numbers
//   METHOD.heights    the heights of the crowns' cells: a uint64 count, then
//                     floats, each CrownPart's cells in turn, sorted ascending
//   METHOD.pieces     the crowns' pieces: a uint64 count, then for each piece an
//                     int32 label, a uint32 size and that many bytes of an ISO
//                     WKB Polygon (little-endian) in cell coordinates
//   summary.bin       with stands or a grid: the core's cell counts
//                     (crownmap/inventory/cell_counts.h), int64 values
// Records and counts are in the byte order of the machine: a work folder is
// read on the kind of machine that wrote it.
//
// Every reader checks what it reads against the plan, so that a damaged or
// foreign file is refused with its name, never merged into wrong outputs: the
// sizes exactly as the counts say, tops in the tile's core, crowns' tops in
// the raster, heights finite, labels and pieces of crowns the tile has, pieces
// inside the core.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "crownmap/plan/plan.h"

namespace forest::crownmap {

// 2: the crown pieces drawn by the tile; 3: the pieces in the order of their
// crowns' tops; 4: the crowns' cell heights and top heights, the trees'
// fields of the merge; 5: the labels in runs of a file of their own.
constexpr int TILE_FORMAT = 5;

struct TileTop {
    std::int32_t column = 0, row = 0;  // in the whole raster
    float height = 0.0f;               // source height
    float smoothed = 0.0f;             // filtered height
    double diameter = 0.0;             // expected crown diameter of the cleanup, map units
    // Filled by the merge from the crowns of every tile, 0 in tops.bin.
    double crownAreaFlood = 0.0;       // m², 0 when the method did not run or the crown has no cell
    double crownAreaGrow = 0.0;
    double crownDiameter = 0.0;        // m, of the crown of the first method run (flood, else grow)
    double dbhCm = 0.0;                // cm; NaN without a diameter model or where it gives no estimate
};
static_assert(std::is_trivially_copyable_v<TileTop> && sizeof(TileTop) == 56 &&
                  sizeof(TileTop) == 2 * sizeof(std::int32_t) + 2 * sizeof(float) + 5 * sizeof(double),
              "tops.bin holds TileTop records as they are, without padding");

// A crown met in a tile's core: its top and its cells in that core.
struct CrownPart {
    std::int32_t column = 0, row = 0;  // of its top
    std::int64_t cells = 0;
    double heightSum = 0.0;            // source heights, in row-major order of the core
    float heightMax = 0.0f;
    float topHeight = 0.0f;            // source height of its top's cell, NaN when that cell is no-data
};
static_assert(std::is_trivially_copyable_v<CrownPart> && sizeof(CrownPart) == 32 &&
                  sizeof(CrownPart) == 2 * sizeof(std::int32_t) + sizeof(std::int64_t) + sizeof(double) + 2 * sizeof(float),
              "METHOD.bin holds CrownPart records as they are");

// One 4-connected piece of a crown part in a tile's core, a polygon in the
// standard form of crownmap/output/crown_shape.h, in cell coordinates of the whole raster (column, row of the cell
// corners: whole numbers, exact in double).
struct CrownPiece {
    std::int32_t label = 0;            // of the core raster
    std::vector<std::uint8_t> wkb;     // a Polygon
};

struct CrownLayer {
    std::vector<CrownPart> parts;      // label L of the core raster is parts[L - 1]
    std::vector<std::int32_t> labels;  // core width * core height, 0: no crown
    std::vector<float> heights;        // each part's cells' heights in turn, sorted ascending
    std::vector<CrownPiece> pieces;    // by their crowns' tops, then in the order of their first cells
};

struct TileMeta {
    std::int64_t tops = 0;
    std::int32_t buffer = 0;  // its crowns' tops lie in plan.windowAround(core, buffer)
    double seconds = 0.0;
};

std::string tileFolder(const std::string& workdir, std::int32_t index);
// True when the tile's folder holds a complete tile of the plan with this key.
bool tileComplete(const std::string& workdir, std::int32_t index, const std::string& planKey);

// Writing, each file whole or not at all (a failure names the file).
void writeTileTops(const std::string& path, const std::vector<TileTop>& tops);
void writeCrownParts(const std::string& path, const std::vector<CrownPart>& parts);
void writeCrownLabels(const std::string& path, const std::vector<std::int32_t>& labels, std::int32_t width,
                      std::int32_t height);
void writeCrownPieces(const std::string& path, const std::vector<CrownPiece>& pieces);
void writeCrownHeights(const std::string& path, const std::vector<float>& heights);
void writeTileMeta(const std::string& path, const std::string& planKey, std::int32_t index, const TileMeta& meta);

// Reading back, checked against the plan; a failure names the file.
TileMeta readTileMeta(const Plan& plan, const std::string& workdir, std::int32_t index);
std::vector<TileTop> readTileTops(const Plan& plan, const std::string& workdir, std::int32_t index);
std::vector<CrownPart> readCrownParts(const Plan& plan, const std::string& workdir, std::int32_t index,
                                      const std::string& method);
// The heights of the parts' cells, as CrownLayer::heights: as many as their
// cells, finite, each part's ascending up to its highest.
std::vector<float> readCrownHeights(const Plan& plan, const std::string& workdir, std::int32_t index,
                                    const std::string& method, const std::vector<CrownPart>& parts);
// The parts and the core's labels (no pieces).
CrownLayer readCrownLayer(const Plan& plan, const std::string& workdir, std::int32_t index, const std::string& method);

// A tile's core labels, some rows at a time, each checked against the tile's
// `partCount` crown parts.
class CrownLabelReader {
public:
    CrownLabelReader(const Plan& plan, const std::string& workdir, std::int32_t index, const std::string& method,
                     std::size_t partCount);
    // Rows [from, to) of the core, the core's width each.
    void read(std::int32_t from, std::int32_t to, std::int32_t* labels);

private:
    std::uint64_t number();  // the next LEB128 number
    void readRow(std::int32_t* labels);

    std::string path_;
    std::ifstream in_;
    std::vector<char> buffer_;
    std::size_t at_ = 0, end_ = 0;  // of the bytes read into the buffer
    std::int32_t width_ = 0, height_ = 0, row_ = 0;
    std::int64_t partCount_ = 0;
};

// A tile's crown pieces, one at a time, in the order they were written; each
// piece's label is one of the tile's `partCount` crown parts and its polygon
// lies in the tile's core.
class CrownPieceReader {
public:
    CrownPieceReader(const Plan& plan, const std::string& workdir, std::int32_t index, const std::string& method,
                     std::size_t partCount);
    bool next(CrownPiece& piece);  // false after the last
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ifstream in_;
    Rect core_;
    std::size_t partCount_ = 0;
    std::uint64_t left_ = 0;   // pieces
    std::uint64_t bytes_ = 0;  // after the count
};

}  // namespace forest::crownmap
