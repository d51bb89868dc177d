#include "crownmap/pipeline/crown_stitching.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/inventory/tree_figures.h"
#include "crownmap/output/crown_shape.h"
#include "crownmap/output/layers.h"
#include "crownmap/output/part_rows.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/parallel.h"

namespace forest::crownmap {

namespace {

struct CrownStats {
    std::int64_t cells = 0;
    double heightSum = 0.0;
    float heightMax = 0.0f;
    float topHeight = 0.0f;      // NaN: the top's cell is no-data
    std::vector<float> heights;  // of its cells, ascending
};

// A crown still open: its cells and pieces in the tile rows read so far.
struct OpenCrown {
    std::int32_t topColumn = 0, topRow = 0;
    CrownStats stats;
    std::vector<std::vector<std::uint8_t>> pieces;
    std::int32_t tile = -1;   // the one tile of its pieces
    bool cut = false;         // pieces from more than one tile
};

// A piece as the tile's reader checked it: a polygon's WKB.
OGRGeometryUniquePtr polygonOf(const std::vector<std::uint8_t>& wkb)
{
    OGRGeometry* g = nullptr;
    const OGRErr read = OGRGeometryFactory::createFromWkb(wkb.data(), nullptr, &g, wkb.size());
    OGRGeometryUniquePtr polygon(g);
    if (read != OGRERR_NONE || !polygon || wkbFlatten(polygon->getGeometryType()) != wkbPolygon)
        throw Failure("a tile's crown piece cannot be read: " + lastGdalError("not a polygon") + "; run the tiles again");
    return polygon;
}

// The crown's geometry in cell coordinates: its pieces as polygonize drew them
// when one tile holds them all, else their union, still exact in whole cells.
OGRGeometryUniquePtr crownShape(std::int32_t id, const OpenCrown& crown)
{
    if (crown.pieces.size() == 1) return polygonOf(crown.pieces.front());
    OGRGeometryUniquePtr multi(new OGRMultiPolygon);
    for (const auto& wkb : crown.pieces) multi->toMultiPolygon()->addGeometryDirectly(polygonOf(wkb).release());
    if (!crown.cut) return multi;
    if (!OGRGeometryFactory::haveGEOS())
        throw Failure("this GDAL is built without GEOS, so crowns cut by tile borders cannot be joined");
    const std::string which = "the pieces of crown " + std::to_string(id) + ", cut by tile borders, ";
    OGRGeometryUniquePtr joined(multi->toMultiPolygon()->UnionCascaded());
    if (!joined) throw Failure(which + "cannot be joined: " + lastGdalError("GDAL gives no reason"));
    const auto type = wkbFlatten(joined->getGeometryType());
    if (type != wkbPolygon && type != wkbMultiPolygon) throw Failure(which + "do not join into polygons");
    return joined;
}

// From cell coordinates to the map, as GDAL's polygonize maps them.
void toMap(OGRMultiPolygon& shape, const std::array<double, 6>& g)
{
    const auto mapRing = [&g](OGRLinearRing* ring) {
        for (int i = 0; i < ring->getNumPoints(); ++i) {
            const double x = ring->getX(i), y = ring->getY(i);
            ring->setPoint(i, g[0] + x * g[1] + y * g[2], g[3] + x * g[4] + y * g[5]);
        }
    };
    for (auto* p : shape)
        for (auto* r : *p) mapRing(r);
}

// Writes the crowns of a merge part's layer, each as one row: its polygons in
// the standard form and in map coordinates, its area, heights and shape.
class CrownWriter {
public:
    CrownWriter(const std::string& folder, const Plan& plan, const std::string& workdir, const std::string& method)
        : out_(rowsFile(folder, "crowns_" + method), rowColumns(crownFields())), plan_(plan), workdir_(workdir), method_(method),
          cellArea_(plan.pixelSize() * plan.pixelSize()),
          mirrored_(plan.geotransform[1] * plan.geotransform[5] - plan.geotransform[2] * plan.geotransform[4] < 0.0)
    {
    }
    // A crown's row made ready, on any thread: its shape in map coordinates
    // and its figures. A failure waits in it for its turn to be written.
    struct Ready {
        OGRGeometryUniquePtr shape;
        bool covered = true;
        CrownHeights heights;
        double perimeter = 0.0;
        std::exception_ptr failure;
    };
    Ready ready(std::int32_t id, const OpenCrown& crown) const
    {
        Ready r;
        try {
            r.shape = standardShape(id, crown);
            r.covered = r.shape->toMultiPolygon()->get_Area() == static_cast<double>(crown.stats.cells);
            toMap(*r.shape->toMultiPolygon(), plan_.geotransform);
            // The rings' lengths in the standard form's order, in metres.
            for (const auto* p : *r.shape->toMultiPolygon())
                for (const auto* ring : *p) r.perimeter += ring->get_Length() * plan_.units.metresPerMapUnit;
            r.heights = crownHeights(crown.stats.heights, cellArea_);
        } catch (...) {
            r.failure = std::current_exception();
        }
        return r;
    }
    // The crowns' rows in turn, each made ready first.
    void write(std::int32_t id, const OpenCrown& crown) { write(id, crown, ready(id, crown)); }
    void write(std::int32_t id, const OpenCrown& crown, const Ready& r)
    {
        if (r.failure) std::rethrow_exception(r.failure);
        if (!r.covered) noteUncovered(crown);
        writeRow(id, r, crown.stats);
        ++written_;
    }
    // Commits the rows unless a crown's polygons did not cover its cells;
    // returns the number of crowns.
    std::int64_t finish()
    {
        if (uncovered_) throw *uncovered_;
        out_.commit();
        return written_;
    }

private:
    // Most crowns are one piece, already drawn in the standard form.
    OGRGeometryUniquePtr standardShape(std::int32_t id, const OpenCrown& crown) const
    {
        OGRGeometryUniquePtr shape = crown.pieces.size() == 1 ? standardPieceShape(crown.pieces.front(), mirrored_) : nullptr;
        if (!shape) shape = standardCrownShape(*crownShape(id, crown), mirrored_);
        return shape;
    }
    // In cells the polygons cover exactly the crown's cells (whole numbers,
    // exact), unless a tile's files were damaged: refused once the part is
    // read, after the checks that name the damaged file.
    void noteUncovered(const OpenCrown& crown)
    {
        if (uncovered_) return;
        const std::string which = "the crown whose top is at column " + std::to_string(crown.topColumn) + ", row " +
                                  std::to_string(crown.topRow) + " that do not cover its cells; run ";
        uncovered_ = crown.cut ? Failure::inFile(workdir_, "the tiles hold pieces of " + which + "them again")
                               : Failure::inFile(tileFolder(workdir_, crown.tile) + "/" + method_ + ".pieces",
                                                 "holds pieces of " + which + "the tile again");
    }
    void writeRow(std::int32_t id, const Ready& r, const CrownStats& s)
    {
        const int parts = r.shape->toMultiPolygon()->getNumGeometries();
        const double perimeter = r.perimeter;
        const double area = static_cast<double>(s.cells) * cellArea_;
        const CrownHeights& h = r.heights;
        out_.integer(id);
        out_.geometry(*r.shape);
        out_.integer(id);
        out_.real(area);
        out_.real(2.0 * std::sqrt(area / std::numbers::pi));
        out_.real(static_cast<double>(s.heightMax));
        out_.real(s.cells > 0 ? s.heightSum / static_cast<double>(s.cells) : 0.0);
        out_.integer(parts);
        out_.real(perimeter);
        out_.real(4.0 * std::numbers::pi * area / (perimeter * perimeter));
        out_.real(h.volumeM3);
        out_.real(static_cast<double>(h.p50));
        out_.real(static_cast<double>(h.p90));
        out_.real(static_cast<double>(h.p95));
        if (std::isnan(s.topHeight))
            out_.null();
        else
            out_.real(static_cast<double>(s.topHeight));
        out_.endRow();
    }

    PartRowsWriter out_;
    const Plan& plan_;
    std::string workdir_, method_;
    double cellArea_;
    bool mirrored_;
    std::optional<Failure> uncovered_;
    std::int64_t written_ = 0;
};

// The pieces of one tile of the row being merged, read as the crowns are
// written: each tile holds them in the order of the crowns' ids. Pieces of
// crowns of other parts are passed over.
struct PieceCursor {
    std::int32_t tile;
    CrownPieceReader reader;
    std::vector<std::int32_t> ids;  // of the tile's labels
    CrownPiece head;
    std::int32_t headId = 0;        // 0 after the last piece
    void advance()
    {
        const std::int32_t before = headId;
        headId = 0;
        while (headId == 0)
            if (!reader.next(head)) return;  // a label of a crown part, checked
            else headId = ids[static_cast<std::size_t>(head.label)];
        if (headId < before) outOfOrder();
    }
    [[noreturn]] void outOfOrder() const
    {
        throw Failure::inFile(reader.path(), "holds its crown pieces out of order; run the tile again");
    }
    void moveHeadTo(OpenCrown& crown)
    {
        if (crown.tile >= 0 && crown.tile != tile) crown.cut = true;
        crown.tile = tile;
        crown.pieces.push_back(std::move(head.wkb));
        advance();
    }
};

// Adds a tile's part of a crown, its cells' heights ascending, to the crown.
void addPart(OpenCrown& crown, const CrownPart& part, std::span<const float> heights)
{
    crown.topColumn = part.column;
    crown.topRow = part.row;
    CrownStats& s = crown.stats;
    if (s.cells == 0 || part.heightMax > s.heightMax) s.heightMax = part.heightMax;
    s.cells += part.cells;
    s.heightSum += part.heightSum;
    s.topHeight = part.topHeight;
    // Each part ascending: the crown's heights stay ascending.
    const std::size_t had = s.heights.size();
    s.heights.insert(s.heights.end(), heights.begin(), heights.end());
    std::inplace_merge(s.heights.begin(), s.heights.begin() + static_cast<std::ptrdiff_t>(had), s.heights.end());
}

// Opens the crowns of the part that tile row r holds parts of, adding those
// parts' cells and heights; returns the row's tiles' pieces, each at its first.
std::vector<PieceCursor> readTileRow(const Plan& plan, const std::string& workdir, const std::string& method, TileRows& rows,
                                     std::int32_t r, std::map<std::int32_t, OpenCrown>& open)
{
    std::vector<PieceCursor> cursors;
    cursors.reserve(static_cast<std::size_t>(plan.tilesX));
    for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i) {
        CrownLayer tileCrowns;  // without its labels
        tileCrowns.parts = readCrownParts(plan, workdir, i, method);
        std::vector<std::int32_t> ids = partIds(tileCrowns, rows);
        const std::vector<float> heights = readCrownHeights(plan, workdir, i, method, tileCrowns.parts);
        auto from = heights.begin();
        for (std::size_t k = 0; k < tileCrowns.parts.size(); ++k) {
            const CrownPart& part = tileCrowns.parts[k];
            const auto to = from + static_cast<std::ptrdiff_t>(part.cells);
            if (ids[k + 1] != 0) addPart(open[ids[k + 1]], part, std::span<const float>(from, to));  // else of another part
            from = to;
        }
        PieceCursor& cursor = cursors.emplace_back(PieceCursor{i, CrownPieceReader(plan, workdir, i, method, tileCrowns.parts.size()), std::move(ids), {}, 0});
        cursor.advance();
    }
    return cursors;
}

// On several threads the crowns are made ready a batch at a time, then
// written in turn.
constexpr std::size_t CROWNS_AT_ONCE = 8192;

void writeBatch(std::vector<std::pair<std::int32_t, OpenCrown>>& batch, CrownWriter& out, int threads)
{
    std::vector<CrownWriter::Ready> ready(batch.size());
    const auto chunks = static_cast<std::int32_t>((batch.size() + 63) / 64);
    parallelFor(chunks, threads, [&](std::int32_t c) {
        for (std::size_t k = static_cast<std::size_t>(c) * 64; k < std::min(batch.size(), static_cast<std::size_t>(c + 1) * 64); ++k)
            ready[k] = out.ready(batch[k].first, batch[k].second);
    });
    for (std::size_t k = 0; k < batch.size(); ++k) out.write(batch[k].first, batch[k].second, ready[k]);
    batch.clear();
}

// Writes the open crowns whose tops lie above `settled`, with their last
// pieces: no window still to come reaches them, and their ids are below those
// of the crowns that stay open. Returns the last id written.
std::int32_t writeSettledCrowns(std::map<std::int32_t, OpenCrown>& open, std::vector<PieceCursor>& cursors, std::int32_t settled,
                                CrownWriter& out, std::int32_t lastWritten, int threads)
{
    std::vector<std::pair<std::int32_t, OpenCrown>> batch;
    // A piece that cannot be read fails after the crowns before it are
    // written, as on one thread.
    try {
        while (!open.empty() && open.begin()->second.topRow < settled) {
            const std::int32_t id = open.begin()->first;
            OpenCrown& crown = open.begin()->second;
            for (PieceCursor& cursor : cursors) {
                while (cursor.headId == id) cursor.moveHeadTo(crown);
                if (cursor.headId != 0 && cursor.headId < id) cursor.outOfOrder();
            }
            if (threads > 1) {
                batch.emplace_back(id, std::move(crown));
                if (batch.size() == CROWNS_AT_ONCE) writeBatch(batch, out, threads);
            } else {
                out.write(id, crown);
            }
            lastWritten = id;
            open.erase(open.begin());
        }
    } catch (...) {
        writeBatch(batch, out, threads);
        throw;
    }
    writeBatch(batch, out, threads);
    return lastWritten;
}

// The row's remaining pieces, of the crowns that stay open.
void keepOpenPieces(std::map<std::int32_t, OpenCrown>& open, std::vector<PieceCursor>& cursors, std::int32_t lastWritten)
{
    for (PieceCursor& cursor : cursors)
        while (cursor.headId != 0) {
            if (cursor.headId <= lastWritten) cursor.outOfOrder();
            cursor.moveHeadTo(open[cursor.headId]);
        }
}

}  // namespace

std::int64_t writeCrownPolygons(const std::string& folder, const Plan& plan, const std::string& workdir, const std::string& method,
                                TileRows& rows, int threads)
{
    CrownWriter out(folder, plan, workdir, method);
    std::map<std::int32_t, OpenCrown> open;
    std::int32_t lastWritten = 0;
    for (std::int32_t r = rows.read().from; r < rows.read().to; ++r) {
        std::vector<PieceCursor> cursors = readTileRow(plan, workdir, method, rows, r, open);
        const std::int32_t settled = r + 1 < rows.read().to ? rows.settledAfter(r) : plan.ny;
        lastWritten = writeSettledCrowns(open, cursors, settled, out, lastWritten, threads);
        keepOpenPieces(open, cursors, lastWritten);
        rows.passed(r);
    }
    if (!open.empty()) throw Failure::inFile(workdir, "the tiles disagree on the crowns; run them again");
    return out.finish();
}

}  // namespace forest::crownmap
