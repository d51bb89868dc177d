/*
 * Computes the figures of stands and grid cells in one pass over the trees and writes them as a
 * vector layer and a raster. The tiles' cell counts are added up first, since each sum needs its
 * area before its first tree. The pass then moves down the raster, opening and closing stands by
 * row and finishing one row of grid cells after another into a scratch file. That file is in row
 * order while the raster is written band by band, so the raster can only be filled once the pass
 * has ended.
 */
#include "crownmap/inventory/stands_and_grid.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "crownmap/inventory/cell_counts.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/scratch_file.h"

namespace forest::crownmap {

namespace {

constexpr double NO_DATA = GRID_NO_DATA;
// Shared by the creation of the field and the lookup of its index, which must agree.
constexpr const char* STAND_AREA = "stand_area_ha";

// The grid of a plan: cells of k x k raster cells, gw x gh of them.
struct GridSize {
    std::int32_t k = 0, gw = 0, gh = 0;
    // Rounds up, so a partial cell at the right or bottom edge still counts: nx = 1000 with k =
    // 300 gives 999 / 300 + 1 = 4 columns. Without a grid, k = 0 gives 0 x 0 cells and the
    // division is skipped. The members are initialised in the order declared, so k must stay
    // before gw and gh.
    explicit GridSize(const Plan& plan)
        : k(plan.inventory.gridCells), gw(k > 0 ? (plan.nx - 1) / k + 1 : 0), gh(k > 0 ? (plan.ny - 1) / k + 1 : 0)
    {
    }
    std::size_t cells() const { return static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh); }
};

// The cells of each stand and grid cell: the tiles' counts, summed in tile
// order (integers: any order gives the same).
struct CellTotals {
    std::vector<CellCounts> stands, grid;
};
// A grid cell crossed by a tile border has a part of its count in each tile that meets it, hence
// the adding rather than assigning.
CellTotals sumTileCounts(const Plan& plan, const std::string& workdir, std::size_t stands, const GridSize& size)
{
    CellTotals totals{std::vector<CellCounts>(stands), std::vector<CellCounts>(size.cells())};
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
        const TileSummary s = readTileSummary(plan, workdir, i);
        for (std::size_t j = 0; j < s.stands.size(); ++j) {
            totals.stands[j].valid += s.stands[j].valid;
            totals.stands[j].crown += s.stands[j].crown;
        }
        for (std::int32_t y = s.gridCells.y0; y < s.gridCells.y1; ++y)
            for (std::int32_t x = s.gridCells.x0; x < s.gridCells.x1; ++x) {
                // Two indexes for one cell: within the tile's own rectangle here, within the whole
                // grid below. With a rectangle from x0 = 3, y0 = 2, four wide, and gw = 10, cell x
                // = 5, y = 3 is entry 6 of the tile and entry 35 of the totals.
                const CellCounts& c = s.grid[static_cast<std::size_t>(y - s.gridCells.y0) * static_cast<std::size_t>(s.gridCells.width()) +
                                             static_cast<std::size_t>(x - s.gridCells.x0)];
                CellCounts& into = totals.grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(size.gw) + static_cast<std::size_t>(x)];
                into.valid += c.valid;
                into.crown += c.crown;
            }
    }
    return totals;
}

// The figures of every stand, and of every grid cell row after row into
// `finishedRows` (each row its bands one after the other), from the trees read
// once in id order. A stand is summed while the rows of the trees are within
// its extent, a grid cell while they are in its row of grid cells; each in id
// order. Returns the stands' figures and counts the grid cells with data.
std::vector<Figures> sumTreeFigures(const Plan& plan, const std::string& workdir, const Zones& zones, const CellTotals& cells,
                                    const GridSize& size, const TreeStream& trees, bool diameters, ScratchFile& finishedRows,
                                    std::int64_t& withData)
{
    const double cellArea = plan.pixelSize() * plan.pixelSize();
    const bool crowns = plan.options.flood() || plan.options.growing();
    const std::int32_t k = size.k, gw = size.gw, gh = size.gh;
    const std::vector<CellCounts>& standCells = cells.stands;
    const std::vector<CellCounts>& gridCells = cells.grid;
    std::vector<Figures> standFigures(zones.stands.size());
    std::vector<std::size_t> byFirstRow(zones.stands.size());
    std::iota(byFirstRow.begin(), byFirstRow.end(), std::size_t{0});
    // Sorted by first row, the stands can be opened by one index that moves forward and does not
    // look back.
    std::stable_sort(byFirstRow.begin(), byFirstRow.end(), [&](std::size_t a, std::size_t b) {
        return zones.stands[a].extent().y0 < zones.stands[b].extent().y0;
    });
    std::size_t opened = 0;
    std::vector<std::pair<std::size_t, FigureSums>> open;
    // Opens the stands that start at or above the row, then closes those that end above it (y1 is
    // exclusive). Opening must come first: when the trees jump from row 5 to row 30, a stand over
    // rows 10 to 19 is opened and closed in the same call and still gets its figures, with 0
    // trees.
    const auto reachStands = [&](std::int32_t row) {
        for (; opened < byFirstRow.size() && zones.stands[byFirstRow[opened]].extent().y0 <= row; ++opened)
            open.emplace_back(byFirstRow[opened], FigureSums(standCells[byFirstRow[opened]], cellArea));
        std::erase_if(open, [&](const std::pair<std::size_t, FigureSums>& s) {
            if (zones.stands[s.first].extent().y1 > row) return false;
            standFigures[s.first] = s.second.figures(crowns, diameters);
            return true;
        });
    };
    const std::size_t bands = figureNames(diameters).size();
    // One row of grid cells, band after band: the value of band b at column x is at b * gw + x.
    // writeGridRaster relies on this layout.
    std::vector<double> rowValues(static_cast<std::size_t>(gw) * bands);
    std::int32_t gridRow = 0;       // of the sums in rowSums
    std::vector<FigureSums> rowSums;
    // Takes the counts of the current gridRow, so gridRow must be advanced before the call.
    const auto startGridRow = [&] {
        rowSums.clear();
        for (std::int32_t x = 0; x < gw; ++x)
            rowSums.emplace_back(gridCells[static_cast<std::size_t>(gridRow) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x)], cellArea);
    };
    // Appends the row even when no cell in it has data, because the reader finds a row by its
    // number. A cell without valid cells stays NO_DATA in all bands; otherwise just the unset
    // figures do.
    const auto finishGridRow = [&] {
        std::fill(rowValues.begin(), rowValues.end(), NO_DATA);
        for (std::int32_t x = 0; x < gw; ++x) {
            const std::size_t c = static_cast<std::size_t>(gridRow) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x);
            if (gridCells[c].valid == 0) continue;
            ++withData;
            const std::vector<std::optional<double>> figures = figureValues(rowSums[static_cast<std::size_t>(x)].figures(crowns, diameters), diameters);
            for (std::size_t b = 0; b < bands; ++b)
                if (figures[b]) rowValues[b * static_cast<std::size_t>(gw) + static_cast<std::size_t>(x)] = *figures[b];
        }
        finishedRows.append(rowValues.data(), rowValues.size() * sizeof(double));
        if (++gridRow < gh) startGridRow();
    };
    if (k > 0 && gh > 0) startGridRow();
    // Starting at row -1 lets a tree at row 0, column 0 pass the order test.
    std::int32_t lastRow = -1, lastColumn = 0;
    trees([&](const TreeRecord& t) {
        // A closed stand or a finished grid row cannot take another tree, so a step backwards must
        // stop the run. A second tree at the same position is refused too, and the column limits
        // keep t.column / k within rowSums.
        if (t.row < lastRow || (t.row == lastRow && t.column <= lastColumn) || t.row >= plan.ny || t.column < 0 || t.column >= plan.nx)
            throw Failure::inFile(workdir, "the trees do not come in the order of their ids; run the tiles again");
        if (t.row != lastRow) reachStands(t.row);
        lastRow = t.row;
        lastColumn = t.column;
        // There is no early exit: where stands overlap, a tree counts in each one that holds it.
        for (auto& [j, sums] : open)
            if (zones.stands[j].holds(t.column, t.row)) sums.add(t);
        // A loop rather than a single step, as rows of grid cells may have no trees: with k = 20,
        // a tree in row 65 belongs to grid row 3 and first finishes rows 0, 1 and 2.
        if (k > 0) {
            while (t.row / k > gridRow) finishGridRow();
            rowSums[static_cast<std::size_t>(t.column / k)].add(t);
        }
    });
    // After the last tree, the largest row number opens the stands not yet reached and closes them
    // all; the remaining grid rows are then finished without trees. Without a grid, gh is 0 and
    // the loop does not run.
    reachStands(std::numeric_limits<std::int32_t>::max());
    while (gridRow < gh) finishGridRow();

    return standFigures;
}

// The area of a stand's polygon within the raster's extent, ha (GEOS through
// OGR: the polygon as the plan holds it, clipped to the raster's rectangle).
double standAreaHa(const Plan& plan, const OGRGeometry& stand)
{
    // The rectangle is built from the origin and the cell sizes alone; the rotation terms g[2] and
    // g[4] are not used.
    const auto& g = plan.geotransform;
    const double x0 = g[0], y0 = g[3], x1 = g[0] + g[1] * plan.nx, y1 = g[3] + g[5] * plan.ny;
    OGRLinearRing ring;
    ring.addPoint(x0, y0);
    ring.addPoint(x1, y0);
    ring.addPoint(x1, y1);
    ring.addPoint(x0, y1);
    ring.closeRings();
    OGRPolygon extent;
    extent.addRing(&ring);
    const std::unique_ptr<OGRGeometry> inside(stand.Intersection(&extent));
    if (!inside) throw Failure("a stand's area within the raster cannot be computed: " + lastGdalError("GDAL gives no reason"));
    const double metres = plan.units.metresPerMapUnit;
    // Map units are squared, so the factor applies twice: 100000 square feet at 0.3048 m are 9290
    // m2, or 0.929 ha. A stand wholly outside the raster has area 0.
    return inside->IsEmpty() ? 0.0 : OGR_G_Area(OGRGeometry::ToHandle(inside.get())) * metres * metres / 10000.0;
}

// The stands layer: a feature of each stand with its figures, and beside its
// area_ha (valid cells) its stand_area_ha (the polygon within the raster).
void writeStandsLayer(GDALDataset& gpkg, const std::string& gpkgPath, const Plan& plan, const OGRSpatialReference* srs,
                      const std::vector<Figures>& standFigures, bool diameters)
{
    const InventoryPlan& v = plan.inventory;
    const std::vector<std::string> names = figureNames(diameters);
    OGRLayer* layer = gpkg.CreateLayer("stands", const_cast<OGRSpatialReference*>(srs), wkbMultiPolygon, nullptr);
    if (!layer) failWriting(gpkgPath);
    addField(*layer, "stand_id", v.textIds ? OFTString : OFTInteger64, gpkgPath);
    for (const std::string& name : names) {
        addField(*layer, name.c_str(), name == "trees" ? OFTInteger64 : OFTReal, gpkgPath);
        // This extra field shifts the later ones by one place, so the values below are matched to
        // fields by name and not by position.
        if (name == "area_ha") addField(*layer, STAND_AREA, OFTReal, gpkgPath);
    }
    const int standArea = layer->GetLayerDefn()->GetFieldIndex(STAND_AREA);
    // One transaction for all the features, as SQLite would otherwise commit each insert by
    // itself.
    gpkg.StartTransaction();
    // The same feature object serves all stands, so each pass must set or null every field, or a
    // value of the previous stand would carry over.
    OGRFeature f(layer->GetLayerDefn());
    for (std::size_t j = 0; j < standFigures.size(); ++j) {
        const Figures& figures = standFigures[j];
        const StandShape& shape = v.standShapes[j];
        f.SetFID(static_cast<GIntBig>(j) + 1);
        if (shape.id.is_null())
            f.SetFieldNull(0);
        else if (shape.id.is_string())
            f.SetField(0, shape.id.get<std::string>().c_str());
        else
            f.SetField(0, static_cast<GIntBig>(shape.id.get<std::int64_t>()));
        const std::vector<std::optional<double>> values = figureValues(figures, diameters);
        for (std::size_t m = 0; m < values.size(); ++m) {
            const int field = f.GetFieldIndex(names[m].c_str());
            if (!values[m])
                f.SetFieldNull(field);
            else if (names[m] == "trees")
                f.SetField(field, static_cast<GIntBig>(figures.trees));
            else
                f.SetField(field, *values[m]);
        }
        OGRGeometryUniquePtr geometry = geometryOf(shape.wkb);
        // The area must be taken before the next line, which releases the geometry and hands it
        // over to the feature.
        f.SetField(standArea, standAreaHa(plan, *geometry));
        f.SetGeometryDirectly(OGRGeometryFactory::forceToMultiPolygon(geometry.release()));
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(gpkgPath);
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(gpkgPath);
}

// grid.tif: a band of each figure, of the rows of grid cells waiting in
// `finishedRows`.
void writeGridRaster(const std::string& gridPath, const Plan& plan, const OGRSpatialReference* srs, const GridSize& size,
                     const std::vector<std::string>& names, ScratchFile& finishedRows)
{
    const std::int32_t gw = size.gw, gh = size.gh;
    const std::size_t bands = names.size();
    GDALDatasetUniquePtr ds = createGridRaster(gridPath, plan, gw, gh, names, srs);
    // Each band a row of blocks at a time, written out as it is filled.
    const std::size_t rowBytes = static_cast<std::size_t>(gw) * sizeof(double);
    std::vector<double> strip;
    for (std::size_t b = 0; b < bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
        int blockWidth = 0, blockHeight = 0;
        band->GetBlockSize(&blockWidth, &blockHeight);
        for (std::int32_t y0 = 0; y0 < gh; y0 += blockHeight) {
            // The last strip may be shorter: 10 rows in blocks of 4 are written as 4, 4 and 2.
            const std::int32_t y1 = std::min(gh, y0 + blockHeight);
            strip.resize(static_cast<std::size_t>(gw) * static_cast<std::size_t>(y1 - y0));
            // Gathers one band from rows that hold all bands: with gw = 5 and 8 bands, a band's
            // row is 40 bytes, and band 3 of row 2 starts at (2 * 8 + 3) * 40 = 760.
            for (std::int32_t y = y0; y < y1; ++y)
                finishedRows.read((static_cast<std::uint64_t>(y) * bands + b) * rowBytes, strip.data() + static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(gw), rowBytes);
            if (band->RasterIO(GF_Write, 0, y0, gw, y1 - y0, strip.data(), gw, y1 - y0, GDT_Float64, 0, 0) != CE_None)
                failWriting(gridPath);
            // RasterIO may leave the data in the block cache; flushing each block here keeps the
            // cache small and makes a failed write show up with its path.
            for (std::int32_t bx = 0; bx * blockWidth < gw; ++bx)
                if (band->FlushBlock(bx, y0 / blockHeight) != CE_None) failWriting(gridPath);
        }
    }
    closeWritten(ds, gridPath);
}

}  // namespace

GDALDatasetUniquePtr createGridRaster(const std::string& path, const Plan& plan, std::int32_t gw, std::int32_t gh,
                                      const std::vector<std::string>& names, const OGRSpatialReference* srs)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // Band interleaving keeps each band in blocks of its own, which suits a writer that fills one
    // band at a time.
    const char* options[] = {"COMPRESS=DEFLATE", "INTERLEAVE=BAND", "BIGTIFF=IF_SAFER", nullptr};
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), gw, gh, static_cast<int>(names.size()), GDT_Float64,
                                           const_cast<char**>(options)));
    if (!ds) failWriting(path);
    const auto& g = plan.geotransform;
    const std::int32_t k = plan.inventory.gridCells;
    // Same origin as the raster with cells k times as large: 0.5 with k = 40 gives 20. Edge cells
    // keep the full size, so the grid may reach beyond the raster.
    double grid[6] = {g[0], g[1] * k, 0.0, g[3], 0.0, g[5] * k};
    ds->SetGeoTransform(grid);
    if (srs) ds->SetSpatialRef(srs);
    for (std::size_t b = 0; b < names.size(); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
        band->SetDescription(names[b].c_str());
        band->SetNoDataValue(GRID_NO_DATA);
    }
    return ds;
}

nlohmann::ordered_json writeInventory(GDALDataset& gpkg, const std::string& gpkgPath, const std::string& gridPath,
                                      const Plan& plan, const std::string& workdir, const OGRSpatialReference* srs,
                                      const TreeStream& trees, bool diameters)
{
    const InventoryPlan& v = plan.inventory;
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    // With no summaries planned, the trees are not read and the result is an empty object.
    if (!v.summaries()) return counts;
    const Zones zones(plan);
    const GridSize size(plan);
    const CellTotals cells = sumTileCounts(plan, workdir, zones.stands.size(), size);
    // The figures of each finished row of grid cells, band after band, wait
    // in a temporary file: grid.tif is written band after band.
    ScratchFile finishedRows(gridPath);
    std::int64_t withData = 0;
    // This call must come before writeGridRaster, as it fills finishedRows and counts withData.
    const std::vector<Figures> standFigures =
        sumTreeFigures(plan, workdir, zones, cells, size, trees, diameters, finishedRows, withData);
    if (v.stands) {
        writeStandsLayer(gpkg, gpkgPath, plan, srs, standFigures, diameters);
        counts["stands"] = zones.stands.size();
    }
    if (size.k > 0) {
        writeGridRaster(gridPath, plan, srs, size, figureNames(diameters), finishedRows);
        // Counts all cells of the grid, including those without a valid raster cell; the next
        // entry leaves those out.
        counts["grid_cells"] = static_cast<std::int64_t>(size.cells());
        counts["grid_cells_with_data"] = withData;
    }
    return counts;
}

}  // namespace forest::crownmap
