#include "crownmap/merge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "core/coordinates.h"
#include "core/failure.h"
#include "crownmap/crown_shape.h"
#include "crownmap/gdal_support.h"
#include "crownmap/gpkg_rtree.h"
#include "crownmap/inventory.h"
#include "crownmap/parallel.h"
#include "crownmap/result_set.h"
#include "crownmap/staging.h"
#include "crownmap/stands.h"
#include "crownmap/tile_files.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

constexpr int FEATURES_PER_TRANSACTION = 20000;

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

void commitEvery(GDALDataset& ds, std::int64_t& written, const std::string& path)
{
    if (++written % FEATURES_PER_TRANSACTION != 0) return;
    if (ds.CommitTransaction() != OGRERR_NONE || ds.StartTransaction() != OGRERR_NONE)
        failWriting(path);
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

void addField(OGRLayer& layer, const char* name, OGRFieldType type, const std::string& path)
{
    OGRFieldDefn field(name, type);
    if (layer.CreateField(&field) != OGRERR_NONE) throw Failure::inFile(path, "cannot create field " + std::string(name));
}

// The rows of tiles, streamed from the top down. A top's id is its place in
// row-major order of the raster + 1; the ids of a tile row follow from the
// counts of the rows above it, so only the tile rows that crowns can still
// reach are held, never every top.
class TileRows {
public:
    TileRows(const Plan& plan, const std::string& workdir) : plan_(plan), workdir_(workdir)
    {
        const std::int32_t rows = plan.tilesY;
        reach_.assign(static_cast<std::size_t>(rows), plan.ny);
        firstId_.assign(static_cast<std::size_t>(rows) + 1, 1);
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
            const TileMeta meta = readTileMeta(plan, workdir, i);
            tileSeconds_ += meta.seconds;
            const auto r = static_cast<std::size_t>(i / plan.tilesX);
            reach_[r] = std::min(reach_[r], plan.windowAround(plan.tile(i).core, meta.buffer).y0);
            firstId_[r + 1] += meta.tops;
        }
        for (std::size_t r = 1; r < firstId_.size(); ++r) firstId_[r] += firstId_[r - 1] - 1;
        // A crown whose top lies above settledAfter_[r] has no cell in a tile
        // row below r.
        settledAfter_.assign(static_cast<std::size_t>(rows), plan.ny);
        for (std::int32_t r = rows - 2; r >= 0; --r)
            settledAfter_[static_cast<std::size_t>(r)] =
                std::min(settledAfter_[static_cast<std::size_t>(r) + 1], reach_[static_cast<std::size_t>(r) + 1]);
    }

    std::int32_t count() const { return plan_.tilesY; }
    std::int32_t settledAfter(std::int32_t r) const { return settledAfter_[static_cast<std::size_t>(r)]; }

    // The tops of tile row r in id order.
    std::vector<TileTop> tops(std::int32_t r) const
    {
        std::vector<TileTop> tops;
        for (std::int32_t i = r * plan_.tilesX; i < (r + 1) * plan_.tilesX; ++i) {
            const std::vector<TileTop> tile = readTileTops(plan_, workdir_, i);
            tops.insert(tops.end(), tile.begin(), tile.end());
        }
        if (static_cast<std::int64_t>(tops.size()) != firstId_[static_cast<std::size_t>(r) + 1] - firstId_[static_cast<std::size_t>(r)])
            throw Failure::inFile(workdir_, "the tiles' tops do not match their counts; run them again");
        std::sort(tops.begin(), tops.end(), [](const TileTop& a, const TileTop& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        if (measured_)
            for (std::size_t k = 0; k < tops.size(); ++k) {
                TileTop& t = tops[k];
                const auto at = static_cast<std::size_t>(firstId_[static_cast<std::size_t>(r)] - 1) + k;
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
            for (std::int32_t r = 0; r < count(); ++r) {
                for (std::int32_t i = r * plan_.tilesX; i < (r + 1) * plan_.tilesX; ++i)
                    for (const CrownPart& part : readCrownParts(plan_, workdir_, i, method))
                        cells[static_cast<std::size_t>(id(part.column, part.row) - 1)] += part.cells;
                passed(r);
            }
        }
        measured_ = true;
    }
    std::int64_t topCount() const { return firstId_.back() - 1; }
    double tileSeconds() const { return tileSeconds_; }

    // The id of the top at (column, row); loads its tile row when needed.
    std::int32_t id(std::int32_t column, std::int32_t row)
    {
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
        return static_cast<std::int32_t>(firstId_[static_cast<std::size_t>(r)] + (at - it->keys.begin()));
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
    std::vector<std::int32_t> reach_, settledAfter_;
    std::vector<std::int64_t> firstId_;  // by tile row, and one past the last
    std::vector<Loaded> loaded_;
    double tileSeconds_ = 0.0;
    bool measured_ = false;
    std::array<std::vector<std::int64_t>, 2> cells_;  // by id - 1: flood, grow (empty when not run)
    double cellArea_ = 0.0;
    std::optional<DbhModel> model_;
};

// The tree list; returns the number of trees with a stem diameter.
std::int64_t writeTops(GDALDataset& gpkg, const std::string& path, const Plan& plan, TileRows& rows,
                       const OGRSpatialReference* srs)
{
    OGRLayer* layer = createBulkLayer(gpkg, "tops", srs, wkbPoint, path);
    addField(*layer, "id", OFTInteger, path);
    addField(*layer, "column", OFTInteger, path);
    addField(*layer, "row", OFTInteger, path);
    addField(*layer, "height", OFTReal, path);
    addField(*layer, "smoothed_height", OFTReal, path);
    addField(*layer, "expected_diameter_m", OFTReal, path);
    // The tree list: each crown method's crown, the stem with a diameter model.
    for (const char* method : {"flood", "grow"}) {
        if (std::string(method) == "flood" ? !plan.options.flood() : !plan.options.growing()) continue;
        addField(*layer, ("crown_area_m2_" + std::string(method)).c_str(), OFTReal, path);
        addField(*layer, ("crown_diameter_m_" + std::string(method)).c_str(), OFTReal, path);
    }
    if (plan.options.dbhModel) {
        addField(*layer, "dbh_cm", OFTReal, path);
        addField(*layer, "basal_area_m2", OFTReal, path);
    }
    const auto& g = plan.geotransform;
    std::int64_t written = 0, withDbh = 0;
    BulkRtree index(gpkg, *layer, path);
    gpkg.StartTransaction();
    OGRFeature f(layer->GetLayerDefn());
    for (std::int32_t r = 0; r < rows.count(); ++r) {
        const std::vector<TileTop> tops = rows.tops(r);
        for (const TileTop& t : tops) {
            const auto id = static_cast<int>(written + 1);
            f.SetFID(id);
            f.SetField(0, id);
            f.SetField(1, t.column);
            f.SetField(2, t.row);
            f.SetField(3, static_cast<double>(t.height));
            f.SetField(4, static_cast<double>(t.smoothed));
            f.SetField(5, t.diameter);
            int field = 6;
            if (plan.options.flood()) {
                f.SetField(field++, t.crownAreaFlood);
                f.SetField(field++, crownDiameterM(t.crownAreaFlood));
            }
            if (plan.options.growing()) {
                f.SetField(field++, t.crownAreaGrow);
                f.SetField(field++, crownDiameterM(t.crownAreaGrow));
            }
            if (plan.options.dbhModel) {
                // No estimate is written as none, never as a number.
                if (std::isnan(t.dbhCm)) {
                    f.SetFieldNull(field++);
                    f.SetFieldNull(field++);
                } else {
                    f.SetField(field++, t.dbhCm);
                    f.SetField(field++, basalAreaM2(t.dbhCm));
                    ++withDbh;
                }
            }
            // The centre of the top's cell, as the maxima file gives it.
            TMAXIMUM m;
            m.X = t.column;
            m.Y = t.row;
            computeMapCoordinates(std::span<TMAXIMUM>(&m, 1), g[1], g[0], g[3]);
            f.SetGeometryDirectly(new OGRPoint(m.REALX, m.REALY));
            if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(path);
            index.add(id, *f.GetGeometryRef());
            commitEvery(gpkg, written, path);
        }
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(path);
    index.finish();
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
        while (nextRow < rows.count() && nextRow * plan.options.tileSize < y1) {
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
    std::int32_t topRow = 0;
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

// The crown polygons of one method from the tiles' pieces: one feature per
// crown, a MultiPolygon in the standard form (crownmap/crown_shape.h), so
// that every tiling gives the same geometry.
std::int64_t writeCrownPolygons(GDALDataset& gpkg, const std::string& gpkgPath, const Plan& plan,
                                const std::string& workdir, const std::string& method, TileRows& rows,
                                const OGRSpatialReference* srs, const Stage& stage)
{
    const std::string name = "crowns_" + method;
    OGRLayer* layer = createBulkLayer(gpkg, name.c_str(), srs, wkbMultiPolygon, gpkgPath);
    addField(*layer, "id", OFTInteger, gpkgPath);
    addField(*layer, "area_m2", OFTReal, gpkgPath);
    addField(*layer, "diameter_m", OFTReal, gpkgPath);
    addField(*layer, "max_height", OFTReal, gpkgPath);
    addField(*layer, "mean_height", OFTReal, gpkgPath);
    addField(*layer, "parts", OFTInteger, gpkgPath);
    for (const char* field : {"perimeter_m", "compactness", "volume_m3", "p50_height", "p90_height", "p95_height", "top_height"})
        addField(*layer, field, OFTReal, gpkgPath);
    const double cellArea = plan.pixelSize() * plan.pixelSize();  // square metres
    const auto& g = plan.geotransform;
    const bool mirrored = g[1] * g[5] - g[2] * g[4] < 0.0;
    std::map<std::int32_t, OpenCrown> open;
    std::int64_t written = 0;
    BulkRtree index(gpkg, *layer, gpkgPath);
    OGRFeature f(layer->GetLayerDefn());
    const auto write = [&](std::int32_t id, const OpenCrown& crown) {
        OGRGeometryUniquePtr shape = standardCrownShape(*crownShape(id, crown), mirrored);
        toMap(*shape->toMultiPolygon(), plan.geotransform);
        const int parts = shape->toMultiPolygon()->getNumGeometries();
        // The rings' lengths in the standard form's order, in metres.
        double perimeter = 0.0;
        for (const auto* p : *shape->toMultiPolygon())
            for (const auto* ring : *p) perimeter += ring->get_Length() * plan.units.metresPerMapUnit;
        const CrownStats& s = crown.stats;
        const double area = static_cast<double>(s.cells) * cellArea;
        f.SetFID(id);
        f.SetField(0, id);
        f.SetField(1, area);
        f.SetField(2, 2.0 * std::sqrt(area / std::numbers::pi));
        f.SetField(3, static_cast<double>(s.heightMax));
        f.SetField(4, s.cells > 0 ? s.heightSum / static_cast<double>(s.cells) : 0.0);
        f.SetField(5, parts);
        const CrownHeights h = crownHeights(s.heights, cellArea);
        f.SetField(6, perimeter);
        f.SetField(7, 4.0 * std::numbers::pi * area / (perimeter * perimeter));
        f.SetField(8, h.volumeM3);
        f.SetField(9, static_cast<double>(h.p50));
        f.SetField(10, static_cast<double>(h.p90));
        f.SetField(11, static_cast<double>(h.p95));
        if (std::isnan(s.topHeight))
            f.SetFieldNull(12);
        else
            f.SetField(12, static_cast<double>(s.topHeight));
        f.SetGeometryDirectly(shape.release());
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(gpkgPath);
        index.add(id, *f.GetGeometryRef());
        commitEvery(gpkg, written, gpkgPath);
    };
    // The pieces of one tile of the row being merged, read as the crowns are
    // written: each tile holds them in the order of the crowns' ids.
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
            if (!reader.next(head)) return;  // a label of a crown part, checked
            headId = ids[static_cast<std::size_t>(head.label)];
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
    gpkg.StartTransaction();
    for (std::int32_t r = 0; r < rows.count(); ++r) {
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
                OpenCrown& crown = open[ids[k + 1]];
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
        const std::int32_t settled = r + 1 < rows.count() ? rows.settledAfter(r) : plan.ny;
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
        stage(static_cast<double>(r + 1) / rows.count(), name.c_str());
    }
    if (!open.empty()) throw Failure::inFile(workdir, "the tiles disagree on the crowns; run them again");
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(gpkgPath);
    index.finish();
    return written;
}

// What the tree list and the crown layers hold besides their geometry.
nlohmann::ordered_json treeListOf(const Plan& plan)
{
    nlohmann::ordered_json fields = {"id", "column", "row", "height", "smoothed_height", "expected_diameter_m"};
    nlohmann::ordered_json crownLayers = nlohmann::ordered_json::array();
    for (const std::string method : {"flood", "grow"}) {
        if (method == "flood" ? !plan.options.flood() : !plan.options.growing()) continue;
        fields.push_back("crown_area_m2_" + method);
        fields.push_back("crown_diameter_m_" + method);
        crownLayers.push_back("crowns_" + method);
    }
    if (plan.options.dbhModel) {
        fields.push_back("dbh_cm");
        fields.push_back("basal_area_m2");
    }
    return {{"layer", "tops"},
            {"fields", fields},
            {"crown_layers", crownLayers},
            {"crown_fields", {"id", "area_m2", "diameter_m", "max_height", "mean_height", "parts", "perimeter_m",
                              "compactness", "volume_m3", "p50_height", "p90_height", "p95_height", "top_height"}},
            {"dbh_model", plan.options.dbhModel
                              ? nlohmann::ordered_json{{"a", plan.options.dbhModel->a}, {"b", plan.options.dbhModel->b}}
                              : nlohmann::ordered_json()}};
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

void mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                GDALProgressFunc progress, void* progressData)
{
    const auto start = std::chrono::steady_clock::now();
    initialiseGdal();
    const Plan plan = readPlan(workdir);
    const std::vector<std::int32_t> missing = incompleteTiles(plan, workdir);
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size() && i < 20; ++i) list += (i ? "," : "") + std::to_string(missing[i]);
        if (missing.size() > 20) list += ",...";
        throw Failure::inFile(workdir, std::to_string(missing.size()) + " of " + std::to_string(plan.tileCount()) +
                                           " tiles are not complete: " + list + " (run crownmap tile for them)");
    }
    checkInputUnchanged(plan);
    refuseInputAsOutput(plan.input, outdir);

    createOutputFolder(outdir);
    recoverResultSet(outdir);
    checkResultPaths(outdir);
    StagedFolder staged(outdir + "/.crownmap");
    const auto srs = spatialReference(plan);
    TileRows rows(plan, workdir);
    std::vector<std::string> methods;
    if (plan.options.flood()) methods.push_back("flood");
    if (plan.options.growing()) methods.push_back("grow");

    // The GeoPackage, and beside it when there are jobs to spare the crown
    // rasters.
    nlohmann::ordered_json counts{{"tiles", plan.tileCount()}, {"tops", rows.topCount()}};
    parallelFor(2, std::min(settings.jobs, 2), [&](std::int32_t task) {
        if (task == 1) {
            TileRows own(plan, workdir);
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
        rows.measureCrowns(methods, plan.options.dbhModel);
        const std::int64_t withDbh = writeTops(*gpkg, gpkgPath, plan, rows, srs.get());
        if (plan.options.dbhModel) counts["trees_with_dbh"] = withDbh;
        const Stage topsStage(progress, progressData, 0.0, 0.05);
        topsStage(1.0, "tops");
        for (std::size_t m = 0; m < methods.size(); ++m) {
            const double from = 0.05 + 0.95 * static_cast<double>(m) / static_cast<double>(methods.size());
            const double span = 0.95 / static_cast<double>(methods.size());
            counts["crowns_" + methods[m]] = writeCrownPolygons(*gpkg, gpkgPath, plan, workdir, methods[m], rows, srs.get(),
                                                                Stage(progress, progressData, from, from + span));
        }
        if (plan.inventory.summaries())
            counts.update(writeInventory(*gpkg, gpkgPath, staged.file("grid.tif"), plan, workdir, srs.get(),
                                         [&](const TreeVisitor& visit) { forEachTree(plan, workdir, visit); }, plan.options.dbhModel.has_value()));
        closeWritten(gpkg, gpkgPath);
    });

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
                      {"tiles_total", rows.tileSeconds()},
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
