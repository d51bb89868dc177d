#include "crownmap/pipeline/merge.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/coordinates.h"
#include "core/failure.h"
#include "crownmap/output/crown_shape.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/output/gpkg_rtree.h"
#include "crownmap/inventory/tree_figures.h"
#include "crownmap/support/parallel.h"
#include "crownmap/output/part_rows.h"
#include "crownmap/support/result_set.h"
#include "crownmap/support/staging.h"
#include "crownmap/output/sqlite_db.h"
#include "crownmap/inventory/cell_counts.h"
#include "crownmap/inventory/stands_and_grid.h"
#include "crownmap/inventory/tree_list.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

struct CrownStats {
    std::int64_t cells = 0;
    double heightSum = 0.0;
    float heightMax = 0.0f;
    float topHeight = 0.0f;      // NaN: the top's cell is no-data
    std::vector<float> heights;  // of its cells, ascending
};

// The diameter of a disc of the crown's area, m.
// GDAL's date of this thread for the GeoPackage written meanwhile.
class FixedDate {
public:
    FixedDate() { CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", "2000-01-01T00:00:00.000Z"); }
    ~FixedDate() { CPLSetThreadLocalConfigOption("OGR_CURRENT_DATE", nullptr); }
    FixedDate(const FixedDate&) = delete;
    FixedDate& operator=(const FixedDate&) = delete;
};

class Stage {
public:
    Stage(GDALProgressFunc f, void* data, double from, double to) : f_(f), data_(data), from_(from), to_(to) {}
    void operator()(double fraction, const char* what) const
    {
        if (f_ && !f_(from_ + (to_ - from_) * fraction, what, data_)) throw Failure("cancelled");
    }

private:
    GDALProgressFunc f_;
    void* data_;
    double from_, to_;
};

std::unique_ptr<OGRSpatialReference> spatialReference(const Plan& plan)
{
    if (plan.srsWkt.empty()) return nullptr;
    auto srs = std::make_unique<OGRSpatialReference>();
    if (srs->SetFromUserInput(plan.srsWkt.c_str()) != OGRERR_NONE) return nullptr;
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// A layer written in bulk: its R-tree is made once after the features
// (BulkRtree), not by SQLite's triggers row by row.
OGRLayer* createBulkLayer(GDALDataset& gpkg, const char* name, const OGRSpatialReference* srs,
                          OGRwkbGeometryType type, const std::string& path)
{
    const char* const options[] = {"SPATIAL_INDEX=NO", nullptr};
    OGRLayer* layer = gpkg.CreateLayer(name, const_cast<OGRSpatialReference*>(srs), type, const_cast<char**>(options));
    if (!layer) failWriting(path);
    return layer;
}

[[noreturn]] void refuseIncomplete(const Plan& plan, const std::string& workdir, const std::vector<std::int32_t>& missing)
{
    std::string list;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) list += (i ? "," : "") + std::to_string(missing[i]);
    if (missing.size() > 20) list += ",...";
    throw Failure::inFile(workdir, std::to_string(missing.size()) + " of " + std::to_string(plan.tileCount()) +
                                       " tiles are not complete: " + list + " (run crownmap tile for them)");
}

// Fails unless every tile of the tile rows is complete.
void requireTiles(const Plan& plan, const std::string& workdir, RowRange rows)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> missing;
    for (std::int32_t i = rows.from * plan.tilesX; i < rows.to * plan.tilesX; ++i)
        if (!tileComplete(workdir, i, key)) missing.push_back(i);
    if (!missing.empty()) refuseIncomplete(plan, workdir, missing);
}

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
    TileRows(const Plan& plan, const std::string& workdir, RowRange rows, std::vector<RowRange> windows)
        : plan_(plan), workdir_(workdir), rows_(rows), reach_(std::move(windows))
    {
        read_ = partReach(plan, reach_, rows);
        requireTiles(plan, workdir, read_);
        const auto count = static_cast<std::size_t>(rows.to - rows.from);
        firstId_.assign(count + 1, 1);
        for (std::int32_t r = rows.from; r < rows.to; ++r)
            for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
                firstId_[static_cast<std::size_t>(r - rows.from) + 1] += readTileMeta(plan, workdir, i).tops;
        for (std::size_t r = 1; r < firstId_.size(); ++r) firstId_[r] += firstId_[r - 1] - 1;
        // A crown whose top lies above settledAfter_[r] has no cell in a tile
        // row read after r.
        settledAfter_.assign(static_cast<std::size_t>(plan.tilesY), plan.ny);
        for (std::int32_t r = read_.to - 2; r >= read_.from; --r)
            settledAfter_[static_cast<std::size_t>(r)] =
                std::min(settledAfter_[static_cast<std::size_t>(r) + 1], reach_[static_cast<std::size_t>(r) + 1].from);
    }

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
    std::vector<TileTop> tops(std::int32_t r) const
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
    // Gives every tree of tops() its crowns' areas, its crown diameter and its
    // stem diameter, from the crown parts of every tile of the methods run.
    void measureCrowns(const std::vector<std::string>& methods, const std::optional<DbhModel>& model)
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
        measured_ = true;
    }
    std::int64_t topCount() const { return firstId_.back() - 1; }

    // The id of the top at (column, row), 0 when the row is not the part's;
    // loads its tile row when needed.
    std::int32_t id(std::int32_t column, std::int32_t row)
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
    // Forgets the tile rows whose tops no tile row after r can reach.
    void passed(std::int32_t r)
    {
        const std::int32_t y = settledAfter(r);
        std::erase_if(loaded_, [&](const Loaded& l) { return (l.row + 1) * plan_.options.tileSize <= y; });
    }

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

using Fields = std::vector<std::pair<std::string, OGRFieldType>>;

// The fields of the tree list, in order.
Fields topsFields(const Plan& plan)
{
    Fields fields{{"id", OFTInteger},      {"column", OFTInteger},         {"row", OFTInteger},
                  {"height", OFTReal},     {"smoothed_height", OFTReal},   {"expected_diameter_m", OFTReal}};
    // The tree list: each crown method's crown, the stem with a diameter model.
    for (const char* method : {"flood", "grow"}) {
        if (std::string(method) == "flood" ? !plan.options.flood() : !plan.options.growing()) continue;
        fields.emplace_back("crown_area_m2_" + std::string(method), OFTReal);
        fields.emplace_back("crown_diameter_m_" + std::string(method), OFTReal);
    }
    if (plan.options.dbhModel) {
        fields.emplace_back("dbh_cm", OFTReal);
        fields.emplace_back("basal_area_m2", OFTReal);
    }
    return fields;
}

// The fields of a crown layer, in order.
Fields crownFields()
{
    Fields fields{{"id", OFTInteger}, {"area_m2", OFTReal}, {"diameter_m", OFTReal}, {"max_height", OFTReal}, {"mean_height", OFTReal},
                  {"parts", OFTInteger}};
    for (const char* field : {"perimeter_m", "compactness", "volume_m3", "p50_height", "p90_height", "p95_height", "top_height"})
        fields.emplace_back(field, OFTReal);
    return fields;
}

// The tree list's layer of crowns.gpkg.
OGRLayer* createTopsLayer(GDALDataset& gpkg, const std::string& path, const Plan& plan, const OGRSpatialReference* srs)
{
    OGRLayer* layer = createBulkLayer(gpkg, "tops", srs, wkbPoint, path);
    for (const auto& [name, type] : topsFields(plan)) addField(*layer, name.c_str(), type, path);
    return layer;
}

// The crown polygons' layer of one method.
OGRLayer* createCrownLayer(GDALDataset& gpkg, const std::string& path, const std::string& method,
                           const OGRSpatialReference* srs)
{
    OGRLayer* layer = createBulkLayer(gpkg, ("crowns_" + method).c_str(), srs, wkbMultiPolygon, path);
    for (const auto& [name, type] : crownFields()) addField(*layer, name.c_str(), type, path);
    return layer;
}

// A merge part's file of a layer's rows: its id, its geometry, its fields.
std::string rowsFile(const std::string& folder, const std::string& layer) { return folder + "/" + layer + ".rows"; }
std::uint32_t rowColumns(const Fields& fields) { return static_cast<std::uint32_t>(2 + fields.size()); }

// The tree list of the part's rows; returns the number of trees with a stem
// diameter.
std::int64_t writeTops(const std::string& folder, const Plan& plan, TileRows& rows)
{
    PartRowsWriter out(rowsFile(folder, "tops"), rowColumns(topsFields(plan)));
    const auto& g = plan.geotransform;
    std::int64_t written = 0, withDbh = 0;
    for (std::int32_t r = rows.rows().from; r < rows.rows().to; ++r) {
        const std::vector<TileTop> tops = rows.tops(r);
        for (const TileTop& t : tops) {
            const auto id = static_cast<int>(++written);
            // The centre of the top's cell, as the maxima file gives it.
            TMAXIMUM m;
            m.X = t.column;
            m.Y = t.row;
            computeMapCoordinates(std::span<TMAXIMUM>(&m, 1), g[1], g[0], g[3]);
            out.integer(id);
            out.geometry(OGRPoint(m.REALX, m.REALY));
            out.integer(id);
            out.integer(t.column);
            out.integer(t.row);
            out.real(static_cast<double>(t.height));
            out.real(static_cast<double>(t.smoothed));
            out.real(t.diameter);
            if (plan.options.flood()) {
                out.real(t.crownAreaFlood);
                out.real(crownDiameterM(t.crownAreaFlood));
            }
            if (plan.options.growing()) {
                out.real(t.crownAreaGrow);
                out.real(crownDiameterM(t.crownAreaGrow));
            }
            if (plan.options.dbhModel) {
                // No estimate is written as none, never as a number.
                if (std::isnan(t.dbhCm)) {
                    out.null();
                    out.null();
                } else {
                    out.real(t.dbhCm);
                    out.real(basalAreaM2(t.dbhCm));
                    ++withDbh;
                }
            }
            out.endRow();
        }
    }
    out.commit();
    return withDbh;
}

std::vector<std::int32_t> partIds(const CrownLayer& layer, TileRows& rows)
{
    std::vector<std::int32_t> ids(layer.parts.size() + 1, 0);
    for (std::size_t k = 0; k < layer.parts.size(); ++k) ids[k + 1] = rows.id(layer.parts[k].column, layer.parts[k].row);
    return ids;
}

// The crown raster of one method, a row of blocks at a time from the top
// down, each row's blocks from the left: the file's bytes do not depend on the
// tile size. Only the tiles that reach the block row are open.
void writeCrownRaster(const std::string& path, const Plan& plan, const std::string& workdir, const std::string& method,
                      TileRows& rows, int jobs)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const std::string threads = "NUM_THREADS=" + std::to_string(std::max(1, jobs));
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER",
                             threads.c_str(), nullptr};
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), plan.nx, plan.ny, 1, GDT_Int32, const_cast<char**>(options)));
    if (!ds) failWriting(path);
    ds->SetGeoTransform(const_cast<double*>(plan.geotransform.data()));
    if (const auto srs = spatialReference(plan)) ds->SetSpatialRef(srs.get());
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(0.0);
    int blockWidth = 0, blockHeight = 0;
    band->GetBlockSize(&blockWidth, &blockHeight);
    struct OpenTile {
        Rect core;
        CrownLabelReader labels;
        std::vector<std::int32_t> ids;  // of its labels
    };
    std::vector<OpenTile> open;  // of the tile rows from `firstRow` on
    std::int32_t firstRow = 0, nextRow = 0;
    std::vector<std::int32_t> strip, tileRows;
    for (std::int32_t y0 = 0; y0 < plan.ny; y0 += blockHeight) {
        const std::int32_t y1 = std::min(plan.ny, y0 + blockHeight);
        while (nextRow < rows.read().to && nextRow * plan.options.tileSize < y1) {
            for (std::int32_t i = nextRow * plan.tilesX; i < (nextRow + 1) * plan.tilesX; ++i) {
                CrownLayer tile;  // without its labels
                tile.parts = readCrownParts(plan, workdir, i, method);
                open.push_back(OpenTile{plan.tile(i).core, CrownLabelReader(plan, workdir, i, method, tile.parts.size()),
                                        partIds(tile, rows)});
            }
            ++nextRow;
        }
        strip.assign(static_cast<std::size_t>(plan.nx) * static_cast<std::size_t>(y1 - y0), 0);
        for (OpenTile& t : open) {
            const std::int32_t from = std::max(y0, t.core.y0), to = std::min(y1, t.core.y1);
            if (from >= to) continue;
            const std::int32_t w = t.core.width();
            tileRows.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(to - from));
            t.labels.read(from - t.core.y0, to - t.core.y0, tileRows.data());
            for (std::int32_t y = from; y < to; ++y)
                for (std::int32_t x = 0; x < w; ++x)
                    strip[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(plan.nx) + static_cast<std::size_t>(t.core.x0 + x)] =
                        t.ids[static_cast<std::size_t>(tileRows[static_cast<std::size_t>(y - from) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])];
        }
        if (band->RasterIO(GF_Write, 0, y0, plan.nx, y1 - y0, strip.data(), plan.nx, y1 - y0, GDT_Int32, 0, 0) != CE_None)
            failWriting(path);
        for (std::int32_t bx = 0; bx * blockWidth < plan.nx; ++bx)
            if (band->FlushBlock(bx, y0 / blockHeight) != CE_None) failWriting(path);
        // The tile rows this block row finished.
        while (firstRow < nextRow && (firstRow + 1) * plan.options.tileSize <= y1) {
            open.erase(open.begin(), open.begin() + plan.tilesX);
            rows.passed(firstRow++);
        }
    }
    closeWritten(ds, path);
}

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

// The crown polygons of one method of the crowns whose tops lie in the part's
// rows, from the tiles' pieces: one feature per crown, a MultiPolygon in the
// standard form (crownmap/output/crown_shape.h), so that every tiling gives the same
// geometry.
std::int64_t writeCrownPolygons(const std::string& folder, const Plan& plan, const std::string& workdir, const std::string& method,
                                TileRows& rows)
{
    PartRowsWriter out(rowsFile(folder, "crowns_" + method), rowColumns(crownFields()));
    const double cellArea = plan.pixelSize() * plan.pixelSize();  // square metres
    const auto& g = plan.geotransform;
    const bool mirrored = g[1] * g[5] - g[2] * g[4] < 0.0;
    std::map<std::int32_t, OpenCrown> open;
    std::int64_t written = 0;
    std::optional<Failure> uncovered;
    const auto write = [&](std::int32_t id, const OpenCrown& crown) {
        // Most crowns are one piece, already drawn in the standard form.
        OGRGeometryUniquePtr shape = crown.pieces.size() == 1 ? standardPieceShape(crown.pieces.front(), mirrored) : nullptr;
        if (!shape) shape = standardCrownShape(*crownShape(id, crown), mirrored);
        // In cells the polygons cover exactly the crown's cells (whole
        // numbers, exact), unless a tile's files were damaged: refused once
        // the part is read, after the checks that name the damaged file.
        if (!uncovered && shape->toMultiPolygon()->get_Area() != static_cast<double>(crown.stats.cells)) {
            const std::string which = "the crown whose top is at column " + std::to_string(crown.topColumn) + ", row " +
                                      std::to_string(crown.topRow) + " that do not cover its cells; run ";
            uncovered = crown.cut ? Failure::inFile(workdir, "the tiles hold pieces of " + which + "them again")
                                  : Failure::inFile(tileFolder(workdir, crown.tile) + "/" + method + ".pieces",
                                                    "holds pieces of " + which + "the tile again");
        }
        toMap(*shape->toMultiPolygon(), plan.geotransform);
        const int parts = shape->toMultiPolygon()->getNumGeometries();
        // The rings' lengths in the standard form's order, in metres.
        double perimeter = 0.0;
        for (const auto* p : *shape->toMultiPolygon())
            for (const auto* ring : *p) perimeter += ring->get_Length() * plan.units.metresPerMapUnit;
        const CrownStats& s = crown.stats;
        const double area = static_cast<double>(s.cells) * cellArea;
        const CrownHeights h = crownHeights(s.heights, cellArea);
        out.integer(id);
        out.geometry(*shape);
        out.integer(id);
        out.real(area);
        out.real(2.0 * std::sqrt(area / std::numbers::pi));
        out.real(static_cast<double>(s.heightMax));
        out.real(s.cells > 0 ? s.heightSum / static_cast<double>(s.cells) : 0.0);
        out.integer(parts);
        out.real(perimeter);
        out.real(4.0 * std::numbers::pi * area / (perimeter * perimeter));
        out.real(h.volumeM3);
        out.real(static_cast<double>(h.p50));
        out.real(static_cast<double>(h.p90));
        out.real(static_cast<double>(h.p95));
        if (std::isnan(s.topHeight))
            out.null();
        else
            out.real(static_cast<double>(s.topHeight));
        out.endRow();
        ++written;
    };
    // The pieces of one tile of the row being merged, read as the crowns are
    // written: each tile holds them in the order of the crowns' ids. Pieces of
    // crowns of other parts are passed over.
    struct Cursor {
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
    std::int32_t lastWritten = 0;
    for (std::int32_t r = rows.read().from; r < rows.read().to; ++r) {
        std::vector<Cursor> cursors;
        cursors.reserve(static_cast<std::size_t>(plan.tilesX));
        for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i) {
            CrownLayer tileCrowns;  // without its labels
            tileCrowns.parts = readCrownParts(plan, workdir, i, method);
            std::vector<std::int32_t> ids = partIds(tileCrowns, rows);
            const std::vector<float> heights = readCrownHeights(plan, workdir, i, method, tileCrowns.parts);
            auto from = heights.begin();
            for (std::size_t k = 0; k < tileCrowns.parts.size(); ++k) {
                const CrownPart& part = tileCrowns.parts[k];
                if (ids[k + 1] == 0) {  // of another part
                    from += static_cast<std::ptrdiff_t>(part.cells);
                    continue;
                }
                OpenCrown& crown = open[ids[k + 1]];
                crown.topColumn = part.column;
                crown.topRow = part.row;
                CrownStats& s = crown.stats;
                if (s.cells == 0 || part.heightMax > s.heightMax) s.heightMax = part.heightMax;
                s.cells += part.cells;
                s.heightSum += part.heightSum;
                s.topHeight = part.topHeight;
                // Each part ascending: the crown's heights stay ascending.
                const auto to = from + static_cast<std::ptrdiff_t>(part.cells);
                const std::size_t had = s.heights.size();
                s.heights.insert(s.heights.end(), from, to);
                std::inplace_merge(s.heights.begin(), s.heights.begin() + static_cast<std::ptrdiff_t>(had), s.heights.end());
                from = to;
            }
            Cursor& cursor = cursors.emplace_back(Cursor{i, CrownPieceReader(plan, workdir, i, method, tileCrowns.parts.size()), std::move(ids), {}, 0});
            cursor.advance();
        }
        // Crowns whose tops lie above every window still to come are complete;
        // their ids are below those of the crowns that stay open.
        const std::int32_t settled = r + 1 < rows.read().to ? rows.settledAfter(r) : plan.ny;
        while (!open.empty() && open.begin()->second.topRow < settled) {
            const std::int32_t id = open.begin()->first;
            OpenCrown& crown = open.begin()->second;
            for (Cursor& cursor : cursors) {
                while (cursor.headId == id) cursor.moveHeadTo(crown);
                if (cursor.headId != 0 && cursor.headId < id) cursor.outOfOrder();
            }
            write(id, crown);
            lastWritten = id;
            open.erase(open.begin());
        }
        // The pieces of the crowns that stay open.
        for (Cursor& cursor : cursors)
            while (cursor.headId != 0) {
                if (cursor.headId <= lastWritten) cursor.outOfOrder();
                cursor.moveHeadTo(open[cursor.headId]);
            }
        rows.passed(r);
    }
    if (!open.empty()) throw Failure::inFile(workdir, "the tiles disagree on the crowns; run them again");
    if (uncovered) throw *uncovered;
    out.commit();
    return written;
}

// What the tree list and the crown layers hold besides their geometry.
nlohmann::ordered_json treeListOf(const Plan& plan)
{
    nlohmann::ordered_json fields = nlohmann::ordered_json::array(), crownFieldNames = nlohmann::ordered_json::array();
    for (const auto& field : topsFields(plan)) fields.push_back(field.first);
    for (const auto& field : crownFields()) crownFieldNames.push_back(field.first);
    nlohmann::ordered_json crownLayers = nlohmann::ordered_json::array();
    for (const std::string method : {"flood", "grow"})
        if (method == "flood" ? plan.options.flood() : plan.options.growing()) crownLayers.push_back("crowns_" + method);
    return {{"layer", "tops"},
            {"fields", fields},
            {"crown_layers", crownLayers},
            {"crown_fields", crownFieldNames},
            {"dbh_model", plan.options.dbhModel
                              ? nlohmann::ordered_json{{"a", plan.options.dbhModel->a}, {"b", plan.options.dbhModel->b}}
                              : nlohmann::ordered_json()}};
}

// The seconds the tiles took, all together.
double tileSeconds(const Plan& plan, const std::string& workdir)
{
    double seconds = 0.0;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) seconds += readTileMeta(plan, workdir, i).seconds;
    return seconds;
}

// The merge parts' folder in the work folder, and a part's in it.
// 1: the tree list and the crown polygons of the part's tops, their ids from 1.
constexpr int PART_FORMAT = 2;
constexpr std::uint64_t PART_META_LIMIT = 4096;

std::string partsFolder(const std::string& workdir) { return workdir + "/merge"; }

std::string partName(RowRange rows)
{
    char name[48];
    std::snprintf(name, sizeof name, "rows_%06d_%06d", rows.from, rows.to);
    return name;
}

std::string partFolder(const std::string& workdir, RowRange rows) { return partsFolder(workdir) + "/" + partName(rows); }

// What the join takes of a part besides its features.
struct PartMeta {
    RowRange rows, read;  // its tile rows, and those it read
    std::int64_t tops = 0, withDbh = 0;
    std::array<std::int64_t, 2> crowns{};  // flood, grow
    std::string folder;                    // its files of rows
};

// The tiles of these rows as they were written: a part made of them is stale
// once one of them is written again (a tile run again after damage).
std::string tilesStamp(const Plan& plan, const std::string& workdir, RowRange rows)
{
    std::string text;
    for (std::int32_t i = rows.from * plan.tilesX; i < rows.to * plan.tilesX; ++i) {
        struct stat st {};
        if (::stat((tileFolder(workdir, i) + "/meta.json").c_str(), &st) != 0) return {};
        text += std::to_string(i) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
    }
    return std::to_string(fnv1a(text));
}

// The part of these rows in the work folder when it is complete, of this plan
// and of the tiles there now, and read every tile row that reaches its rows
// (`reach`).
std::optional<PartMeta> usablePart(const Plan& plan, const std::string& workdir, const std::string& key, RowRange rows,
                                   RowRange reach)
{
    const std::string folder = partFolder(workdir, rows);
    try {
        const nlohmann::json j = nlohmann::json::parse(readWorkFile(folder + "/meta.json", PART_META_LIMIT));
        if (j.at("plan").get<std::string>() != key || j.at("format").get<int>() != PART_FORMAT) return std::nullopt;
        PartMeta m;
        m.rows = {j.at("rows").at(0).get<std::int32_t>(), j.at("rows").at(1).get<std::int32_t>()};
        m.read = {j.at("read").at(0).get<std::int32_t>(), j.at("read").at(1).get<std::int32_t>()};
        m.tops = j.at("tops").get<std::int64_t>();
        m.withDbh = j.at("trees_with_dbh").get<std::int64_t>();
        m.crowns = {j.at("crowns_flood").get<std::int64_t>(), j.at("crowns_grow").get<std::int64_t>()};
        m.folder = folder;
        std::error_code ec;
        if (!(m.rows == rows) || m.read.from > reach.from || m.read.to < reach.to ||
            !fs::is_regular_file(rowsFile(folder, "tops"), ec) ||
            j.at("tiles").get<std::string>() != tilesStamp(plan, workdir, m.read))
            return std::nullopt;
        return m;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// Rows [from, to) of the parts' folder named as parts.
std::vector<RowRange> partsNamed(const std::string& workdir, const Plan& plan)
{
    std::vector<RowRange> named;
    std::error_code ec;
    for (fs::directory_iterator it(partsFolder(workdir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        RowRange rows;
        char rest = 0;
        if (std::sscanf(name.c_str(), "rows_%d_%d%c", &rows.from, &rows.to, &rest) != 2 || partName(rows) != name) continue;
        if (rows.from >= 0 && rows.from < rows.to && rows.to <= plan.tilesY) named.push_back(rows);
    }
    std::sort(named.begin(), named.end(), [](RowRange a, RowRange b) { return a.from != b.from ? a.from < b.from : a.to > b.to; });
    return named;
}

// The parts that cover every tile row once, in order: complete ones where
// there are, the longest first, and a part of each tile row between them,
// written first on `jobs` threads; `written` tells whether any was.
std::vector<PartMeta> completeParts(const Plan& plan, const std::string& workdir, const std::vector<RowRange>& windows,
                                    int jobs, const Stage& stage, bool& written)
{
    const std::string key = planKey(plan);
    std::vector<std::optional<PartMeta>> chosen;
    std::vector<RowRange> missing;
    const std::vector<RowRange> named = partsNamed(workdir, plan);
    for (std::int32_t row = 0; row < plan.tilesY;) {
        std::optional<PartMeta> found;
        for (const RowRange rows : named)
            if (rows.from == row && (found = usablePart(plan, workdir, key, rows, partReach(plan, windows, rows)))) break;
        if (found) {
            row = found->rows.to;
            chosen.push_back(std::move(found));
            continue;
        }
        missing.push_back({row, row + 1});
        chosen.emplace_back();
        ++row;
    }
    written = !missing.empty();
    std::mutex mutex;
    std::size_t done = 0;
    parallelFor(static_cast<std::int32_t>(missing.size()), jobs, [&](std::int32_t i) {
        writeMergePart(plan, workdir, missing[static_cast<std::size_t>(i)]);
        const std::lock_guard lock(mutex);
        stage(static_cast<double>(++done) / static_cast<double>(missing.size()), "merge parts");
    });
    std::vector<PartMeta> parts;
    for (std::size_t k = 0, m = 0; k < chosen.size(); ++k) {
        if (!chosen[k]) {
            const RowRange rows = missing[m++];
            chosen[k] = usablePart(plan, workdir, key, rows, partReach(plan, windows, rows));
            if (!chosen[k]) throw Failure::inFile(partFolder(workdir, rows), "the merge part just written cannot be read back");
        }
        parts.push_back(std::move(*chosen[k]));
    }
    return parts;
}

// The join's SQLite connection: GDAL's own to the GeoPackage written.
class Sql : public SqliteDb {
public:
    Sql(GDALDataset& gpkg, const std::string& path) : SqliteDb(gpkg, path, "cannot join the merge parts") {}
};

std::string quotedName(const std::string& name)
{
    std::string q = "\"";
    for (const char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + '"';
}

// The box of a geometry as GeoPackage stores it: from its header's envelope,
// else (a point, which GDAL writes without one) from the geometry itself;
// false for an empty geometry.
bool storedBox(const unsigned char* blob, int size, OGREnvelope& box, const std::string& path)
{
    const auto damaged = [&path] { return Failure::inFile(path, "holds a geometry that is none; write the merge part again"); };
    if (!blob || size < 8 || blob[0] != 'G' || blob[1] != 'P') throw damaged();
    const unsigned flags = blob[3];
    if (flags & 0x10U) return false;
    const unsigned envelope = (flags >> 1) & 7U;
    const int doubles = envelope == 1 ? 4 : envelope == 2 || envelope == 3 ? 6 : envelope == 4 ? 8 : 0;
    if (envelope > 4 || size < 8 + 8 * doubles) throw damaged();
    if (doubles > 0) {
        const bool swap = ((flags & 1U) != 0) != (std::endian::native == std::endian::little);
        const auto at = [&](int k) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, blob + 8 + 8 * k, sizeof bits);
            return std::bit_cast<double>(swap ? __builtin_bswap64(bits) : bits);
        };
        box.MinX = at(0);
        box.MaxX = at(1);
        box.MinY = at(2);
        box.MaxY = at(3);
        return true;
    }
    OGRGeometry* g = nullptr;
    const OGRErr read = OGRGeometryFactory::createFromWkb(blob + 8, nullptr, &g, static_cast<std::size_t>(size - 8));
    const OGRGeometryUniquePtr geometry(g);
    if (read != OGRERR_NONE || !geometry) throw damaged();
    if (geometry->IsEmpty()) return false;
    geometry->getEnvelope(&box);
    return true;
}

// Rows of the parts' layer as read, for the thread that inserts them: per
// value its type, and its number or the span of its bytes.
struct CopiedRows {
    struct Value {
        int type = SQLITE_NULL;
        std::int64_t integer = 0;
        double real = 0.0;
        std::size_t from = 0, size = 0;  // in `bytes`
    };
    std::vector<Value> values;  // a row after the other
    std::vector<unsigned char> bytes;
    bool last = false;          // nothing follows

    static constexpr std::size_t ROWS = 4096, BYTES = std::size_t{4} << 20;
    bool full(std::size_t columns) const { return values.size() >= ROWS * columns || bytes.size() >= BYTES; }
    void clear()
    {
        values.clear();
        bytes.clear();
        last = false;
    }
    void add(const PartRowsReader::Value& from)
    {
        Value& v = values.emplace_back();
        v.type = from.type;
        v.integer = from.integer;
        v.real = from.real;
        if (v.type == SQLITE_BLOB) {
            v.from = bytes.size();
            v.size = from.bytes.size();
            bytes.insert(bytes.end(), from.bytes.begin(), from.bytes.end());
        }
    }
    void bind(sqlite3_stmt* s, int c, const Value& v) const
    {
        const auto size = static_cast<int>(v.size);
        switch (v.type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(s, c, v.integer); break;
        case SQLITE_FLOAT: sqlite3_bind_double(s, c, v.real); break;
        case SQLITE_BLOB: sqlite3_bind_blob(s, c, bytes.data() + v.from, size, SQLITE_STATIC); break;
        default: sqlite3_bind_null(s, c);
        }
    }
};

// Batches of rows passed from the thread reading the parts to the one
// writing the GeoPackage, a few at a time; either side can stop the other.
class RowChannel {
public:
    // The reader's: an empty batch to fill, or none when the writer stopped.
    std::unique_ptr<CopiedRows> empty()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !free_.empty() || made_ < DEPTH; });
        if (stopped_) return nullptr;
        if (free_.empty()) {
            ++made_;
            return std::make_unique<CopiedRows>();
        }
        auto b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
    }
    void send(std::unique_ptr<CopiedRows> b)
    {
        const std::lock_guard lock(mutex_);
        full_.push_back(std::move(b));
        changed_.notify_all();
    }
    // The writer's: the next batch, or none after a failure of the reader.
    std::unique_ptr<CopiedRows> receive()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || !full_.empty(); });
        if (full_.empty()) return nullptr;
        auto b = std::move(full_.front());
        full_.pop_front();
        return b;
    }
    void recycle(std::unique_ptr<CopiedRows> b)
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
        changed_.notify_all();
    }
    void fail()
    {
        const std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }
    void stop()
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    static constexpr std::size_t DEPTH = 4;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<CopiedRows>> full_;
    std::vector<std::unique_ptr<CopiedRows>> free_;
    std::size_t made_ = 0;
    bool stopped_ = false, failed_ = false;
};

// The layer's features of every part, in id order, copied as they are
// stored, their ids moved past the tops of the parts above, in one
// transaction whatever the parts; then the layer's spatial index, its count
// and its extent. With `beside`, another thread reads the parts while this
// one writes.
void joinLayer(GDALDataset& gpkg, const std::string& path, OGRLayer& layer, const std::vector<PartMeta>& parts, bool beside)
{
    BulkRtree index(gpkg, layer, path);
    const Sql out(gpkg, path);
    const std::string table = quotedName(layer.GetName());
    std::vector<std::string> names{layer.GetFIDColumn(), layer.GetGeometryColumn()};
    const OGRFeatureDefn* fields = layer.GetLayerDefn();
    for (int i = 0; i < fields->GetFieldCount(); ++i) names.emplace_back(fields->GetFieldDefn(i)->GetNameRef());
    std::string columns, values;
    for (std::size_t c = 0; c < names.size(); ++c) {
        columns += (c ? ", " : "") + quotedName(names[c]);
        values += (c ? ", ?" : "?") + std::to_string(c + 1);
    }
    const auto id = std::find(names.begin(), names.end(), std::string("id")) - names.begin();
    const Statement insert = out.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
    // Many rows a statement where there are: the statement's own work once for them.
    constexpr std::size_t ROWS_AT_ONCE = 32;
    std::string many = "INSERT INTO " + table + " (" + columns + ") VALUES ";
    for (std::size_t r = 0; r < ROWS_AT_ONCE; ++r) {
        many += r ? ", (" : "(";
        for (std::size_t c = 0; c < names.size(); ++c) many += (c ? ", ?" : "?") + std::to_string(r * names.size() + c + 1);
        many += ")";
    }
    const Statement insertMany = out.prepare(many);
    OGREnvelope extent;
    bool any = false;
    std::int64_t features = 0;
    // The layer's spatial reference id in crowns.gpkg, for the parts' geometries.
    const Statement srs = out.prepare("SELECT srs_id FROM gpkg_geometry_columns WHERE table_name = ?1");
    sqlite3_bind_text(srs.get(), 1, layer.GetName(), -1, SQLITE_TRANSIENT);
    if (!out.row(srs.get())) throw Failure::inFile(path, "the layer " + std::string(layer.GetName()) + " has no geometry column");
    const auto srsId = static_cast<std::int32_t>(sqlite3_column_int(srs.get(), 0));
    // Reads every part's rows into batches for `deliver`, the boxes into the
    // index and the extents into `extent`; stops early where `deliver` says
    // so or `empty` has no batch left to fill.
    const auto readParts = [&](const std::function<bool(std::unique_ptr<CopiedRows>)>& deliver,
                               const std::function<std::unique_ptr<CopiedRows>()>& empty) {
        std::int64_t offset = 0;
        std::unique_ptr<CopiedRows> batch = empty();
        if (!batch) return;
        std::vector<PartRowsReader::Value> row;
        for (const PartMeta& part : parts) {
            PartRowsReader in(rowsFile(part.folder, layer.GetName()), static_cast<std::uint32_t>(names.size()));
            std::int64_t last = 0;
            while (in.next(row)) {
                if (row[0].type != SQLITE_INTEGER || row[0].integer <= last || row[0].integer > part.tops)
                    throw Failure::inFile(in.path(), "holds a feature whose id is out of order; write the merge part again");
                last = row[0].integer;
                const std::int64_t fid = row[0].integer + offset;
                for (std::size_t c = 0; c < names.size(); ++c) {
                    PartRowsReader::Value v = row[c];
                    if ((c == 0 || c == static_cast<std::size_t>(id)) && v.type == SQLITE_INTEGER) v.integer += offset;
                    batch->add(v);
                }
                if (row[1].type == SQLITE_BLOB) {
                    // The geometry's spatial reference, as this layer numbers it.
                    CopiedRows::Value& geometry = batch->values[batch->values.size() - names.size() + 1];
                    if (geometry.size < 8) throw Failure::inFile(in.path(), "holds a geometry that is none; write the merge part again");
                    std::memcpy(batch->bytes.data() + geometry.from + 4, &srsId, sizeof srsId);
                    OGREnvelope box;
                    if (storedBox(row[1].bytes.data(), static_cast<int>(row[1].bytes.size()), box, in.path())) index.add(fid, box);
                }
                if (batch->full(names.size())) {
                    if (!deliver(std::move(batch)) || !(batch = empty())) return;
                }
            }
            OGREnvelope e;
            if (in.extent(e)) {
                extent.Merge(e);
                any = true;
            }
            offset += part.tops;
        }
        batch->last = true;
        deliver(std::move(batch));
    };
    const auto write = [&](const CopiedRows& batch) {
        const std::size_t n = names.size();
        std::size_t at = 0;
        for (; at + ROWS_AT_ONCE * n <= batch.values.size(); at += ROWS_AT_ONCE * n) {
            for (std::size_t c = 0; c < ROWS_AT_ONCE * n; ++c) batch.bind(insertMany.get(), static_cast<int>(c + 1), batch.values[at + c]);
            out.done(insertMany.get());
            features += static_cast<std::int64_t>(ROWS_AT_ONCE);
        }
        for (; at < batch.values.size(); at += n) {
            for (std::size_t c = 0; c < n; ++c) batch.bind(insert.get(), static_cast<int>(c + 1), batch.values[at + c]);
            out.done(insert.get());
            ++features;
        }
    };
    out.exec("BEGIN");
    // GDAL's trigger that counts the layer's features, a statement on every
    // insert: held back while the rows go in (the count is set once after
    // them), then put back as it was.
    std::string countTrigger;
    {
        const std::string name = "trigger_insert_feature_count_" + std::string(layer.GetName());
        const Statement trigger = out.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
        sqlite3_bind_text(trigger.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (out.row(trigger.get())) countTrigger = reinterpret_cast<const char*>(sqlite3_column_text(trigger.get(), 0));
        sqlite3_reset(trigger.get());
        if (!countTrigger.empty()) out.exec("DROP TRIGGER " + quotedName(name));
    }
    if (!beside) {
        // One batch, written as soon as it is full.
        auto reuse = std::make_unique<CopiedRows>();
        readParts(
            [&](std::unique_ptr<CopiedRows> batch) {
                write(*batch);
                reuse = std::move(batch);
                return true;
            },
            [&] {
                reuse->clear();
                return std::move(reuse);
            });
    } else {
        RowChannel channel;
        std::exception_ptr readFailure;
        {
            const std::jthread reader([&] {
                try {
                    readParts(
                        [&](std::unique_ptr<CopiedRows> batch) {
                            channel.send(std::move(batch));
                            return true;
                        },
                        [&] { return channel.empty(); });
                } catch (...) {
                    readFailure = std::current_exception();
                    channel.fail();
                }
            });
            try {
                for (;;) {
                    std::unique_ptr<CopiedRows> batch = channel.receive();
                    if (!batch) break;  // the reader failed
                    write(*batch);
                    const bool last = batch->last;
                    channel.recycle(std::move(batch));
                    if (last) break;
                }
            } catch (...) {
                channel.stop();
                throw;
            }
        }
        if (readFailure) std::rethrow_exception(readFailure);
    }
    if (!countTrigger.empty()) out.exec(countTrigger);
    out.exec("COMMIT");
    index.finish();
    // As GDAL leaves them: a layer without features has no count of them.
    if (features > 0) {
        const Statement count = out.prepare("UPDATE gpkg_ogr_contents SET feature_count = ?1 WHERE table_name = ?2");
        sqlite3_bind_int64(count.get(), 1, features);
        sqlite3_bind_text(count.get(), 2, layer.GetName(), -1, SQLITE_TRANSIENT);
        out.row(count.get());
    }
    if (!any) return;
    const Statement update =
        out.prepare("UPDATE gpkg_contents SET min_x = ?1, min_y = ?2, max_x = ?3, max_y = ?4 WHERE table_name = ?5");
    for (const auto& [i, v] : {std::pair{1, extent.MinX}, {2, extent.MinY}, {3, extent.MaxX}, {4, extent.MaxY}})
        sqlite3_bind_double(update.get(), i, v);
    sqlite3_bind_text(update.get(), 5, layer.GetName(), -1, SQLITE_TRANSIENT);
    out.row(update.get());
}

}  // namespace

void createOutputFolder(const std::string& outdir)
{
    std::error_code ec;
    if (fs::exists(outdir, ec) && !fs::is_directory(outdir, ec))
        throw Failure::inFile(outdir, "is a file, not a folder: give the output folder another name");
    fs::create_directories(outdir, ec);
    if (ec || !fs::is_directory(outdir))
        throw Failure::inFile(outdir, "the output folder cannot be created" + (ec ? ": " + ec.message() : std::string()));
}

std::vector<std::int32_t> incompleteTiles(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> missing;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        if (!tileComplete(workdir, i, key)) missing.push_back(i);
    return missing;
}

std::vector<std::int32_t> knownBuffers(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    std::vector<std::int32_t> buffers(static_cast<std::size_t>(plan.tileCount()), plan.buffer);
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        if (tileComplete(workdir, i, key)) buffers[static_cast<std::size_t>(i)] = readTileMeta(plan, workdir, i).buffer;
    return buffers;
}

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

RowRange rowRangeFromText(const std::string& text, const Plan& plan)
{
    RowRange rows;
    char rest = 0;
    const std::string bounds = "0:" + std::to_string(plan.tilesY);
    if (std::sscanf(text.c_str(), "%d:%d%c", &rows.from, &rows.to, &rest) != 2 || text.find_first_not_of("0123456789:") != std::string::npos)
        throw Failure("--rows " + text + ": give tile rows as FROM:TO, whole numbers within " + bounds);
    if (rows.from < 0 || rows.from >= rows.to || rows.to > plan.tilesY)
        throw Failure("--rows " + text + ": the plan has tile rows " + bounds + "; FROM must be below TO");
    return rows;
}

bool writeMergePart(const Plan& plan, const std::string& workdir, RowRange rows)
{
    if (rows.from < 0 || rows.from >= rows.to || rows.to > plan.tilesY)
        throw Failure("tile rows " + std::to_string(rows.from) + ":" + std::to_string(rows.to) + " are not in the plan");
    initialiseGdal();
    const std::string key = planKey(plan);
    const std::string folder = partFolder(workdir, rows);
    std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    const RowRange reach = partReach(plan, windows, rows);
    if (usablePart(plan, workdir, key, rows, reach)) return false;
    TileRows tileRows(plan, workdir, rows, std::move(windows));
    std::error_code ec;
    fs::create_directories(partsFolder(workdir), ec);
    // What runs of this part killed on this machine left.
    removeAbandonedStaging(partsFolder(workdir), {partName(rows), partName(rows) + ".replaced"});
    StagedFolder staged(folder);
    std::vector<std::string> methods;
    if (plan.options.flood()) methods.push_back("flood");
    if (plan.options.growing()) methods.push_back("grow");
    nlohmann::ordered_json meta{{"plan", key}, {"format", PART_FORMAT}, {"rows", {rows.from, rows.to}},
                                {"read", {tileRows.read().from, tileRows.read().to}},
                                {"tiles", tilesStamp(plan, workdir, tileRows.read())}, {"tops", tileRows.topCount()}};
    tileRows.measureCrowns(methods, plan.options.dbhModel);
    meta["trees_with_dbh"] = writeTops(staged.folder(), plan, tileRows);
    for (const char* method : {"flood", "grow"})
        meta[std::string("crowns_") + method] = std::find(methods.begin(), methods.end(), method) == methods.end()
                                                    ? 0
                                                    : writeCrownPolygons(staged.folder(), plan, workdir, method, tileRows);
    staged.write("meta.json", meta.dump() + '\n');
    publishReplacing(staged, folder, "merge part", [&] { return usablePart(plan, workdir, key, rows, reach).has_value(); });
    return true;
}

std::vector<RowRange> completeMergeParts(const Plan& plan, const std::string& workdir)
{
    const std::string key = planKey(plan);
    const std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    std::vector<RowRange> complete;
    for (const RowRange rows : partsNamed(workdir, plan))
        if (usablePart(plan, workdir, key, rows, partReach(plan, windows, rows))) complete.push_back(rows);
    return complete;
}

void mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData)
{
    const auto start = std::chrono::steady_clock::now();
    initialiseGdal();
    const Plan plan = readPlan(workdir);
    const std::vector<std::int32_t> missing = incompleteTiles(plan, workdir);
    if (!missing.empty()) refuseIncomplete(plan, workdir, missing);
    checkInputUnchanged(plan);
    refuseInputAsOutput(plan.input, outdir);

    createOutputFolder(outdir);
    recoverResultSet(outdir);
    checkResultPaths(outdir);
    const std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    // The parts still missing take the first half of the progress.
    bool written = false;
    const std::vector<PartMeta> parts =
        completeParts(plan, workdir, windows, settings.jobs, Stage(progress, progressData, 0.0, 0.5), written);
    StagedFolder staged(outdir + "/.crownmap");
    const auto srs = spatialReference(plan);
    std::vector<std::string> methods;
    if (plan.options.flood()) methods.push_back("flood");
    if (plan.options.growing()) methods.push_back("grow");

    // The GeoPackage, and beside it when there are jobs to spare the crown
    // rasters.
    std::int64_t tops = 0, withDbh = 0;
    std::array<std::int64_t, 2> crowns{};
    for (const PartMeta& part : parts) {
        tops += part.tops;
        withDbh += part.withDbh;
        for (std::size_t m = 0; m < crowns.size(); ++m) crowns[m] += part.crowns[m];
    }
    nlohmann::ordered_json counts{{"tiles", plan.tileCount()}, {"tops", tops}};
    if (plan.options.dbhModel) counts["trees_with_dbh"] = withDbh;
    for (const std::string& method : methods) counts["crowns_" + method] = crowns[method == "flood" ? 0 : 1];
    const Stage join(progress, progressData, written ? 0.5 : 0.0, 1.0);
    parallelFor(2, std::min(settings.jobs, 2), [&](std::int32_t task) {
        if (task == 1) {
            TileRows own(plan, workdir, {0, plan.tilesY}, windows);
            for (const std::string& method : methods)
                writeCrownRaster(staged.file("crowns_" + method + ".tif"), plan, workdir, method, own,
                                 std::max(1, settings.jobs - 1));
            return;
        }
        // A fixed GeoPackage timestamp, so that equal runs give equal files.
        const FixedDate date;
        const std::string gpkgPath = staged.file("crowns.gpkg");
        GDALDriver* gpkgDriver = GetGDALDriverManager()->GetDriverByName("GPKG");
        GDALDatasetUniquePtr gpkg(gpkgDriver->Create(gpkgPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!gpkg) failWriting(gpkgPath);
        joinLayer(*gpkg, gpkgPath, *createTopsLayer(*gpkg, gpkgPath, plan, srs.get()), parts, settings.jobs > 1);
        join(0.2, "tops");
        for (std::size_t m = 0; m < methods.size(); ++m) {
            joinLayer(*gpkg, gpkgPath, *createCrownLayer(*gpkg, gpkgPath, methods[m], srs.get()), parts, settings.jobs > 1);
            join(0.2 + 0.6 * static_cast<double>(m + 1) / static_cast<double>(methods.size()), ("crowns_" + methods[m]).c_str());
        }
        if (plan.inventory.summaries())
            counts.update(writeInventory(*gpkg, gpkgPath, staged.file("grid.tif"), plan, workdir, srs.get(),
                                         [&](const TreeVisitor& visit) { forEachTree(plan, workdir, visit); }, plan.options.dbhModel.has_value()));
        closeWritten(gpkg, gpkgPath);
    });
    join(1.0, "outputs");

    nlohmann::ordered_json run;
    run["program"] = CROWNMAP_VERSION;
    run["input"] = plan.input;
    run["size"] = {plan.nx, plan.ny};
    run["geotransform"] = plan.geotransform;
    run["coordinate_system"] = plan.srsWkt.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(plan.srsWkt);
    run["units"] = toJson(plan.units);
    run["warnings"] = plan.warnings;
    run["parameters"] = toJson(plan.options);
    run["buffer"] = plan.buffer;
    run["counts"] = counts;
    run["tree_list"] = treeListOf(plan);
    run["seconds"] = {{"plan", settings.planSeconds},
                      {"tiles_total", tileSeconds(plan, workdir)},
                      {"merge", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()}};
    staged.write("run.json", run.dump(2) + '\n');
    // The new set replaces the old one whole; run.json, last, says which run they are of.
    std::vector<std::string> outputs{"crowns.gpkg"};
    for (const std::string& method : methods) outputs.push_back("crowns_" + method + ".tif");
    if (plan.inventory.gridCells > 0) outputs.push_back("grid.tif");
    outputs.push_back("run.json");
    publishResultSet(staged, outdir, outputs);
}

}  // namespace forest::crownmap
