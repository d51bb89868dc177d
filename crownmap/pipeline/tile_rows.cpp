/*
 * Turns the tile files of a plan into one numbering of tree tops and ties crown pieces from
 * neighbouring tiles to it. Window spans taken from the tile buffers decide which tile rows a
 * merge part must read; the top counts in the tile metas then fix where the ids of each tile row
 * begin, before any top is loaded. id() loads the keys of a tile row on first use and passed()
 * drops them again, so callers go from the top down. measureCrowns() sums cells by id, and tops()
 * adds the resulting areas and diameters once that has run.
 */
#include "crownmap/pipeline/tile_rows.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/failure.h"
#include "crownmap/inventory/tree_figures.h"

namespace forest::crownmap {

// Lists at most 20 indices so that the message stays short on a large plan; with 25 missing it
// names 20, appends ",..." and still gives the full count.
void refuseIncomplete(const Plan& plan, const std::string& workdir, const std::vector<std::int32_t>& missing)
{
    std::string list;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) list += (i ? "," : "") + std::to_string(missing[i]);
    if (missing.size() > 20) list += ",...";
    throw Failure::inFile(workdir, std::to_string(missing.size()) + " of " + std::to_string(plan.tileCount()) +
                                       " tiles are not complete: " + list + " (run crownmap tile for them)");
}


namespace {

// Fails unless every tile of the tile rows is complete.
void requireTiles(const Plan& plan, const std::string& workdir, RowRange rows)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> missing;
    for (std::int32_t i = rows.from * plan.tilesX; i < rows.to * plan.tilesX; ++i)
        if (!tileComplete(workdir, i, key)) missing.push_back(i);
    if (!missing.empty()) refuseIncomplete(plan, workdir, missing);
}

}  // namespace

// The plan key is worked out once and compared with each tile, so a tile written for a different
// plan counts as missing.
std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> missing;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        if (!tileComplete(workdir, i, key)) missing.push_back(i);
    return missing;
}

// The meta file is read only after tileComplete() agrees, so a tile still to be run keeps the
// plan's buffer instead of failing the call.
std::vector<std::int32_t> knownBuffers(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> buffers(static_cast<std::size_t>(plan.tileCount()), plan.buffer);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        if (tileComplete(workdir, i, key)) buffers[static_cast<std::size_t>(i)] = readTileMeta(plan, workdir, i).buffer;
    return buffers;
}

// Each span starts inverted, from ny to 0, so the first window always replaces both ends. Tiles of
// one row may have settled with different buffers: windows over rows 80 to 220 and 60 to 240 give
// 60 to 240.
std::vector<RowRange> windowRows(const Plan& plan, const std::vector<std::int32_t>& buffers)
{
    std::vector<RowRange> rows(static_cast<std::size_t>(plan.tilesY), RowRange{plan.ny, 0});
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
        const Rect w = plan.windowAround(plan.tile(i).core, buffers[static_cast<std::size_t>(i)]);
        RowRange& r = rows[static_cast<std::size_t>(i / plan.tilesX)];
        r.from = std::min(r.from, w.y0);
        r.to = std::max(r.to, w.y1);
    }
    return rows;
}

// Both ranges are half-open, hence the strict comparisons. With tiles of 100 rows and part {2, 3},
// the part covers raster rows 200 to 300: a window of 80 to 220 reaches it, one of 0 to 120 does
// not. The product is taken in 64 bits and cut to ny because the last tile row may end beyond the
// raster.
RowRange partReach(const Plan& plan, const std::vector<RowRange>& windows, RowRange rows)
{
    const std::int32_t y0 = rows.from * plan.options.tileSize;
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(plan.ny, static_cast<std::int64_t>(rows.to) * plan.options.tileSize));
    RowRange reach = rows;
    for (std::int32_t r = 0; r < plan.tilesY; ++r)
        if (windows[static_cast<std::size_t>(r)].from < y1 && windows[static_cast<std::size_t>(r)].to > y0) {
            reach.from = std::min(reach.from, r);
            reach.to = std::max(reach.to, r + 1);
        }
    return reach;
}

// Keeps a reference to the plan, which must outlive this object. The windows are moved into
// reach_, so the body reads reach_ and not the emptied parameter.
TileRows::TileRows(const Plan& plan, const std::string& workdir, RowRange rows, std::vector<RowRange> windows)
    : plan_(plan), workdir_(workdir), rows_(rows), reach_(std::move(windows))
{
    read_ = partReach(plan, reach_, rows);
    // Comes before the metas are read, so missing tiles are reported together by index.
    requireTiles(plan, workdir, read_);
    const auto count = static_cast<std::size_t>(rows.to - rows.from);
    firstId_.assign(count + 1, 1);
    for (std::int32_t r = rows.from; r < rows.to; ++r)
        for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
            firstId_[static_cast<std::size_t>(r - rows.from) + 1] += readTileMeta(plan, workdir, i).tops;
    // Turns counts into first ids. Tile rows with 3 and 5 tops hold 1, 4, 6 here and become 1, 4,
    // 9: ids 1 to 3, then 4 to 8, with 9 one past the last.
    for (std::size_t r = 1; r < firstId_.size(); ++r) firstId_[r] += firstId_[r - 1] - 1;
    // A crown whose top lies above settledAfter_[r] has no cell in a tile
    // row read after r.
    settledAfter_.assign(static_cast<std::size_t>(plan.tilesY), plan.ny);
    // Runs upwards to keep the smallest window start of all later rows, since a wide buffer
    // further down can reach higher than the next row. Starts of 80, 180 and 150 for rows 1 to 3
    // give 80 after row 0 and 150 after rows 1 and 2.
    for (std::int32_t r = read_.to - 2; r >= read_.from; --r)
        settledAfter_[static_cast<std::size_t>(r)] =
            std::min(settledAfter_[static_cast<std::size_t>(r) + 1], reach_[static_cast<std::size_t>(r) + 1].from);
}

TileRows::TileRows(const Plan& plan, const std::string& workdir)
    : TileRows(plan, workdir, {0, 0}, windowRows(plan, std::vector<std::int32_t>(static_cast<std::size_t>(plan.tileCount()), plan.buffer)))
{
}

void TileRows::extend(std::int32_t to)
{
    if (to <= rows_.to) return;
    // Checked before any member changes, so a missing tile leaves the rows held so far as they
    // were.
    requireTiles(plan_, workdir_, {rows_.to, to});
    for (std::int32_t r = rows_.to; r < to; ++r) {
        std::int64_t next = firstId_.back();
        for (std::int32_t i = r * plan_.tilesX; i < (r + 1) * plan_.tilesX; ++i) next += readTileMeta(plan_, workdir_, i).tops;
        firstId_.push_back(next);
    }
    rows_.to = to;
    read_.to = std::max(read_.to, to);
}

// Tiles side by side share raster rows, so their lists must be sorted together to match the
// numbering. The count check comes first because ids and the indices into cells_ rest on the
// counts in the metas.
std::vector<TileTop> TileRows::tops(std::int32_t r) const
{
    const auto first = firstId_[static_cast<std::size_t>(r - rows_.from)];
    std::vector<TileTop> tops;
    for (std::int32_t i = r * plan_.tilesX; i < (r + 1) * plan_.tilesX; ++i) {
        const std::vector<TileTop> tile = readTileTops(plan_, workdir_, i);
        tops.insert(tops.end(), tile.begin(), tile.end());
    }
    if (static_cast<std::int64_t>(tops.size()) != firstId_[static_cast<std::size_t>(r - rows_.from) + 1] - first)
        throw Failure::inFile(workdir_, "the tiles' tops do not match their counts; run them again");
    std::sort(tops.begin(), tops.end(), [](const TileTop& a, const TileTop& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    if (measured_)
        for (std::size_t k = 0; k < tops.size(); ++k) {
            // Ids start at 1 and cells_ at 0: with first = 4, the top at k = 0 has id 4 and its
            // cells at index 3. The diameter follows the flood area when that method was measured,
            // else the grow area; without a stem model dbhCm is NaN.
            TileTop& t = tops[k];
            const auto at = static_cast<std::size_t>(first - 1) + k;
            const auto area = [&](const std::vector<std::int64_t>& cells) {
                return cells.empty() ? 0.0 : static_cast<double>(cells[at]) * cellArea_;
            };
            t.crownAreaFlood = area(cells_[0]);
            t.crownAreaGrow = area(cells_[1]);
            t.crownDiameter = crownDiameterM(cells_[0].empty() ? t.crownAreaGrow : t.crownAreaFlood);
            t.dbhCm = model_ ? dbhCm(*model_, static_cast<double>(t.height), t.crownDiameter) : std::nan("");
        }
    return tops;
}

// Adds up the pieces of each crown over all tile rows read, including those outside the part.
// holds() must be asked first, since id() gives 0 for a foreign top and the index would become -1.
void TileRows::measureCrowns(const std::vector<std::string>& methods, const std::optional<DbhModel>& model)
{
    cellArea_ = plan_.pixelSize() * plan_.pixelSize();
    model_ = model;
    for (const std::string& method : methods) {
        std::vector<std::int64_t>& cells = cells_[method == "flood" ? 0 : 1];
        cells.assign(static_cast<std::size_t>(topCount()), 0);
        for (std::int32_t r = read_.from; r < read_.to; ++r) {
            for (std::int32_t i = r * plan_.tilesX; i < (r + 1) * plan_.tilesX; ++i)
                for (const CrownPart& part : readCrownParts(plan_, workdir_, i, method))
                    if (holds(part.row)) cells[static_cast<std::size_t>(id(part.column, part.row) - 1)] += part.cells;
            passed(r);
        }
    }
    // Set last, so that on a first run the tops() calls made through id() do not use sums still
    // being built.
    measured_ = true;
}

// The keys, row * nx + column, rise in the order tops() sorts by, which the binary search needs;
// the place found plus the first id of the tile row is the id. A top of the part's rows that is
// absent from the keys means the tile files contradict each other, so it throws instead of
// returning 0.
std::int32_t TileRows::id(std::int32_t column, std::int32_t row)
{
    if (!holds(row)) return 0;
    const std::int32_t r = row / plan_.options.tileSize;
    auto it = std::find_if(loaded_.begin(), loaded_.end(), [r](const Loaded& l) { return l.row == r; });
    if (it == loaded_.end()) {
        Loaded l{r, {}};
        for (const TileTop& t : tops(r)) l.keys.push_back(key(t.column, t.row));
        loaded_.push_back(std::move(l));
        it = std::prev(loaded_.end());
    }
    const std::int64_t k = key(column, row);
    const auto at = std::lower_bound(it->keys.begin(), it->keys.end(), k);
    if (at == it->keys.end() || *at != k)
        throw Failure::inFile(workdir_, "the tiles disagree on the tops (a crown's top is no tile's top); run them again");
    return static_cast<std::int32_t>(firstId_[static_cast<std::size_t>(r - rows_.from)] + (at - it->keys.begin()));
}

// A tile row goes only when its last raster row lies above the limit: with tiles of 100 rows and a
// limit of 250, rows 0 and 1 go and row 2 stays. Dropping costs no correctness, as id() loads a
// row again when asked.
void TileRows::passed(std::int32_t r)
{
    const std::int32_t y = settledAfter(r);
    std::erase_if(loaded_, [&](const Loaded& l) { return (l.row + 1) * plan_.options.tileSize <= y; });
}

// Part k carries label k + 1, so slot 0 stays 0 for cells without a crown and a label can index
// the result directly.
std::vector<std::int32_t> partIds(const CrownLayer& layer, TileRows& rows)
{
    std::vector<std::int32_t> ids(layer.parts.size() + 1, 0);
    for (std::size_t k = 0; k < layer.parts.size(); ++k) ids[k + 1] = rows.id(layer.parts[k].column, layer.parts[k].row);
    return ids;
}

}  // namespace forest::crownmap
