// The tile rows of a plan as the merge reads them: which raster rows each tile
// row's windows span, which tile rows a range of them reaches, and the tops of
// some tile rows numbered as in the final tree list, read from the tiles'
// files a few rows at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crownmap/output/crown_shape.h"
#include "crownmap/plan/plan.h"
#include "crownmap/plan/tile_files.h"

namespace forest::crownmap {

// Tile rows [from, to); or raster rows, where said.
struct RowRange {
    std::int32_t from = 0, to = 0;
    bool operator==(const RowRange&) const = default;
};

// The buffer of each tile: its own when complete, else the plan's.
std::vector<std::int32_t> knownBuffers(const Plan& plan, const std::string& workdir);
// By tile row, the raster rows its tiles' windows span with these buffers.
std::vector<RowRange> windowRows(const Plan& plan, const std::vector<std::int32_t>& buffers);
// The tile rows a merge part of `rows` reads: every tile row whose window
// reaches one of its raster rows, and those between.
RowRange partReach(const Plan& plan, const std::vector<RowRange>& windows, RowRange rows);
// Indices of the tiles not yet complete for the plan in workdir.
std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir);
// Fails naming them (the first 20) when tiles are missing.
[[noreturn]] void refuseIncomplete(const Plan& plan, const std::string& workdir, const std::vector<std::int32_t>& missing);

// The tile rows of a merge part, streamed from the top down: the part's own
// rows, whose tops it writes, and every tile row whose window reaches them,
// which may hold pieces of their crowns. A top's id within the part is its
// place in row-major order of the part's rows + 1 (the join adds the tops of
// the parts above); the ids of a tile row follow from the counts of the rows
// above it, so only the tile rows that crowns can still reach are held, never
// every top.
class TileRows {
public:
    // `windows`: windowRows() of the tiles' buffers.
    TileRows(const Plan& plan, const std::string& workdir, RowRange rows, std::vector<RowRange> windows);
    // None of the tile rows yet, for the crown rasters while the tiles run:
    // extend() adds them from the top down.
    TileRows(const Plan& plan, const std::string& workdir);
    // Holds the tile rows up to `to` as well, their tiles complete (fails
    // naming them otherwise); their tops' ids follow those above.
    void extend(std::int32_t to);

    RowRange rows() const { return rows_; }
    // The tile rows read: those of the part and those that reach them.
    RowRange read() const { return read_; }
    std::int32_t settledAfter(std::int32_t r) const { return settledAfter_[static_cast<std::size_t>(r)]; }
    // True when the raster row y is one of the part's.
    bool holds(std::int32_t y) const
    {
        return y >= rows_.from * plan_.options.tileSize && y < std::min<std::int64_t>(plan_.ny, static_cast<std::int64_t>(rows_.to) * plan_.options.tileSize);
    }

    // The tops of tile row r, one of the part's, in id order.
    std::vector<TileTop> tops(std::int32_t r) const;
    // Gives every tree of tops() its crowns' areas, its crown diameter and its
    // stem diameter, from the crown parts of every tile of the methods run.
    void measureCrowns(const std::vector<std::string>& methods, const std::optional<DbhModel>& model);
    std::int64_t topCount() const { return firstId_.back() - 1; }

    // The id of the top at (column, row), 0 when the row is not the part's;
    // loads its tile row when needed.
    std::int32_t id(std::int32_t column, std::int32_t row);
    // Forgets the tile rows whose tops no tile row after r can reach.
    void passed(std::int32_t r);

private:
    struct Loaded {
        std::int32_t row;
        std::vector<std::int64_t> keys;
    };
    std::int64_t key(std::int32_t column, std::int32_t row) const
    {
        return static_cast<std::int64_t>(row) * plan_.nx + column;
    }

    const Plan& plan_;
    std::string workdir_;
    RowRange rows_, read_;
    std::vector<RowRange> reach_;  // by tile row: the raster rows its window spans
    std::vector<std::int32_t> settledAfter_;
    std::vector<std::int64_t> firstId_;  // by tile row of the part, and one past the last
    std::vector<Loaded> loaded_;
    bool measured_ = false;
    std::array<std::vector<std::int64_t>, 2> cells_;  // by id - 1: flood, grow (empty when not run)
    double cellArea_ = 0.0;
    std::optional<DbhModel> model_;
};

// The ids of a tile's crown parts in the tile rows' numbering, by label (0:
// no crown, or a crown of a top outside the part's rows).
std::vector<std::int32_t> partIds(const CrownLayer& layer, TileRows& rows);

}  // namespace forest::crownmap
