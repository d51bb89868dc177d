/*
 * Compares two height rasters of the same place, taken at two dates, and writes what changed per
 * tree, raster cell, stand and grid cell. Each date first goes through the whole single-date run
 * in a work folder, and the tree lists of the two runs are then paired. The resulting statuses,
 * held by list index, feed the tree layers and the sums, while the rasters are read in blocks of
 * rows for the change raster and the cell counts. Everything is staged first and published at the
 * end, the two date runs before the change itself.
 */
#include "crownmap/change/change.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <gdal_priv.h>
#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "core/failure.h"
#include "core/matching.h"
#include "crownmap/change/change_figures.h"
#include "crownmap/change/date_rasters.h"
#include "crownmap/inventory/stands_and_grid.h"
#include "crownmap/inventory/tree_figures.h"
#include "crownmap/output/gpkg_join.h"
#include "crownmap/output/layers.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/plan.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/progress.h"
#include "crownmap/support/result_set.h"
#include "crownmap/support/staging.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

// Marks cells without a value in change.tif and change_grid.tif. The number is exact in 32-bit
// floats too, so the cast in writeChangeRaster still equals the no-data value set on the bands.
constexpr double NO_DATA = -9999.0;
// Bounds the memory of writeChangeRaster, whose buffers hold one block at full width. A raster of
// 1000 rows is read as three blocks of 256 rows and one of 232. GeoTIFF tiles are 256 rows high by
// default, so a block fills whole rows of tiles and no compressed tile has to be written twice.
constexpr std::int32_t BLOCK_ROWS = 256;  // rows of the first date's grid read at once

std::string metres(double v)
{
    // Three decimals give millimetres: 0.70711 becomes 0.707. The result is meant for messages
    // only; run.json gets the unrounded numbers.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The run's progress; a callback that says stop cancels it, nothing written.
void report(GDALProgressFunc progress, void* data, double complete, const char* message)
{
    Stage(progress, data, 0.0, 1.0)(complete, message);
}

// The side of a cell in metres.
double cellSide(const InputRaster& r) { return r.geotransform()[1] * r.units().metresPerMapUnit; }

// What makes no change of two rasters, refused before anything is written.
std::vector<std::string> checkDates(const std::string& oldChm, const std::string& newChm, const InputRaster& a,
                                    const InputRaster& b)
{
    // Collects what is odd but allowed, and throws for what makes a comparison meaningless. The
    // caller runs this before it creates any folder.
    std::vector<std::string> warnings;
    std::error_code ec;
    // With the error code given, a failed comparison returns false instead of throwing, so it
    // simply adds no warning. The same file given twice is allowed and only warned about.
    if (fs::equivalent(oldChm, newChm, ec))
        warnings.push_back(newChm + " is the same file as " + oldChm + ": nothing changed");
    // Exactly one date with a coordinate system is refused, since nothing tells whether the other
    // uses the same one. When both lack it, the run goes on with a warning.
    if (a.srsWkt().empty() != b.srsWkt().empty())
        throw Failure::inFile(a.srsWkt().empty() ? newChm : oldChm,
                              "has a coordinate system and " + (a.srsWkt().empty() ? oldChm : newChm) +
                                  " none: give both dates in the same coordinate system");
    if (a.srsWkt().empty()) {
        warnings.push_back("neither date has a coordinate system: both taken as the same");
    } else {
        OGRSpatialReference sa, sb;
        sa.SetFromUserInput(a.srsWkt().c_str());
        sb.SetFromUserInput(b.srsWkt().c_str());
        // Coordinates of the two dates are compared directly later on, with at most a shift
        // between them, so different systems cannot be handled here and the user is told to
        // reproject.
        if (!sa.IsSame(&sb))
            throw Failure::inFile(newChm, "is in another coordinate system (" + std::string(sb.GetName() ? sb.GetName() : "?") +
                                              ") than " + oldChm + " (" + (sa.GetName() ? sa.GetName() : "?") +
                                              "): reproject one of them first (gdalwarp -t_srs)");
    }
    const auto extent = [](const InputRaster& r) {
        const auto& g = r.geotransform();
        // The order is west, south, east, north in map units. In a north-up raster g[5] is
        // negative, so adding g[5] times the row count to the top edge gives the bottom one: a top
        // of 5000 with 200 rows of -1 gives 4800.
        return std::array<double, 4>{g[0], g[3] + g[5] * r.ny(), g[0] + g[1] * r.nx(), g[3]};
    };
    const auto ea = extent(a), eb = extent(b);
    // Both overlaps must be strictly positive, so rasters that only share an edge are refused. The
    // test is written as a negated condition so that an extent with NaN is refused as well.
    if (!(std::min(ea[2], eb[2]) > std::max(ea[0], eb[0]) && std::min(ea[3], eb[3]) > std::max(ea[1], eb[1])))
        throw Failure::inFile(newChm, "does not overlap " + oldChm + ": the two dates have no place in common");
    return warnings;
}

// The outputs of a finished run in `from` become the result set `to`.
void publishDate(const std::string& from, const std::string& to)
{
    // Moves the files instead of copying them, so after this call they are gone from the finished
    // run's folder. Anything that still reads crowns.gpkg or the label rasters there by path has
    // to be done before.
    createOutputFolder(to);
    recoverResultSet(to);
    StagedFolder staged(to + "/.crownmap");
    std::vector<std::string> names;
    for (const std::string& name : RESULT_FILES) {
        // Which files a run leaves depends on its options, so absent ones are skipped and only the
        // names really moved are handed to publishResultSet.
        if (!fs::exists(fs::path(from) / name)) continue;
        std::error_code ec;
        // A rename cannot cross file systems; the work folder and the target both lie under the
        // output folder. The error code is used so that the failure names the file concerned.
        fs::rename(fs::path(from) / name, staged.file(name), ec);
        if (ec) throw Failure::inFile(from + "/" + name, "cannot be moved to " + staged.folder() + ": " + ec.message());
        names.push_back(name);
    }
    publishResultSet(staged, to, names);
}

// The change of one tree, seen from its own date. A partner is set only together with the status
// Kept, and both sides of a pair point at each other, so a test for partner < 0 finds the trees
// without one.
struct TreeChange {
    TreeStatus status = TreeStatus::Unmatched;
    std::int32_t partner = -1;  // index into the other date's list
};

// Both vectors run parallel to the tree lists: entry i describes tree i of that date's list. The
// lists must therefore not be sorted or filtered once the statuses are known.
struct Outcome {
    std::vector<TreeChange> old, young;
};

// Statuses of every tree; fails when too few tall standing trees are paired.
Outcome treeStatuses(const std::vector<DatedTree>& old, const std::vector<DatedTree>& young,
                     const std::vector<match::Tree>& youngMoved, const DatePair& rasters, double maxDistance,
                     const ChangeRules& rules, const std::string& newChm)
{
    // Works in three steps: pair the trees, give every tree without a partner a status from the
    // heights around it, then check that the pairing is believable. The last step needs the
    // statuses of the second, because it must tell felled trees from standing ones.
    Outcome out;
    out.old.resize(old.size());
    out.young.resize(young.size());
    // The second date's trees enter with their moved positions. As youngMoved has the same order
    // as young, the detected index of a pair is valid in both lists.
    const std::vector<match::MatchedPair> pairs =
        match::matchTrees(asMatchTrees(old), youngMoved, match::MatchLimits{maxDistance, std::nullopt});
    for (const match::MatchedPair& p : pairs) {
        out.old[static_cast<std::size_t>(p.reference)] = {TreeStatus::Kept, p.detected};
        out.young[static_cast<std::size_t>(p.detected)] = {TreeStatus::Kept, p.reference};
    }
    // Half the pairing distance, which run.json reports as near_m. With a limit of 3 m, the
    // heights within 1.5 m of a treetop decide what happened to a tree without a partner.
    const double radius = maxDistance / 2.0;
    for (std::size_t i = 0; i < old.size(); ++i)
        if (out.old[i].partner < 0)
            out.old[i].status = unpairedOldStatus(old[i].height, rasters.highestNear(true, old[i].x, old[i].y, radius), rules);
    // The raster is searched at the moved position, so the first date's frame is used for both
    // lists. The height compared stays the tree's own.
    for (std::size_t i = 0; i < young.size(); ++i)
        if (out.young[i].partner < 0)
            out.young[i].status =
                unpairedNewStatus(young[i].height, rasters.highestNear(false, youngMoved[i].x, youngMoved[i].y, radius), rules);

    // The tall trees still standing at the second date should nearly all have a partner.
    std::vector<double> heights;
    for (const DatedTree& t : old) heights.push_back(t.height);
    // Without trees at the first date there is no median to take, and nothing to check.
    if (heights.empty()) return out;
    std::sort(heights.begin(), heights.end());
    // For an even count this is the upper of the two middle values: heights 10, 14, 18 and 22 give
    // 18. Trees of exactly this height count as tall.
    const double tall = heights[heights.size() / 2];
    std::int64_t paired = 0, standing = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i].height < tall) continue;
        if (out.old[i].status == TreeStatus::Kept) ++paired;
        // Only Kept and Unmatched trees count as still standing. Lost ones are left out, so a
        // large felling between the dates does not look like a bad georeference.
        if (out.old[i].status == TreeStatus::Kept || out.old[i].status == TreeStatus::Unmatched) ++standing;
    }
    // With fewer than ten standing tall trees the share says too little, and the run goes on.
    // Otherwise a low share stops it, because trees paired against a shifted raster would yield
    // false losses and false new trees.
    if (standing >= 10 && static_cast<double>(paired) < LEAST_PAIRED_SHARE * static_cast<double>(standing))
        throw Failure::inFile(newChm, "only " + std::to_string(paired) + " of " + std::to_string(standing) +
                                          " tall trees standing at both dates have a partner within " + metres(maxDistance) +
                                          " m: the dates' georeferences are further apart than --max-distance; give a "
                                          "larger --max-distance, with --align");
    return out;
}

std::optional<double> difference(std::optional<double> a, std::optional<double> b)
{
    // A difference exists only when both values do. Callers pass the second date first, so growth
    // is positive: 18.5 m after 17.0 m gives 1.5.
    if (!a || !b) return std::nullopt;
    return *a - *b;
}

void setReal(OGRFeature& f, const char* field, std::optional<double> v)
{
    // A missing value is written as null, not as 0, so that it can be told from a measured zero,
    // such as a tree that did not grow.
    if (v) f.SetField(field, *v);
    else f.SetFieldNull(f.GetFieldIndex(field));
}

// Layer trees: the first date's trees in id order, then the second date's
// without a partner in id order.
void writeTrees(GDALDataset& gpkg, const std::string& path, const OGRSpatialReference* srs, const std::vector<DatedTree>& old,
                const std::vector<DatedTree>& young, const std::vector<match::Tree>& youngMoved, const Outcome& outcome,
                bool diameters)
{
    // The const_cast is there because CreateLayer takes a pointer that is not const.
    OGRLayer* layer = gpkg.CreateLayer("trees", const_cast<OGRSpatialReference*>(srs), wkbPoint, nullptr);
    if (!layer) failWriting(path);
    addField(*layer, "status", OFTString, path);
    addField(*layer, "id_old", OFTInteger, path);
    addField(*layer, "id_new", OFTInteger, path);
    for (const char* name : {"height_old", "height_new", "height_growth_m", "crown_area_old_m2", "crown_area_new_m2", "crown_growth_m2"})
        addField(*layer, name, OFTReal, path);
    // The diameter columns exist only when a diameter model was chosen. The lambda below tests the
    // same flag, so it does not set a field the layer lacks.
    if (diameters) {
        addField(*layer, "dbh_old_cm", OFTReal, path);
        addField(*layer, "dbh_new_cm", OFTReal, path);
    }
    // One transaction spans all features. A GeoPackage is an SQLite database, where committing
    // each insert on its own would be very slow.
    if (gpkg.StartTransaction() != OGRERR_NONE) failWriting(path);
    GIntBig fid = 0;
    // Writes one row from a tree of either date or from a pair. A null pointer stands for the date
    // without the tree and leaves its columns, and the growth columns, null. The caller passes the
    // position in the first date's frame.
    const auto write = [&](TreeStatus status, const DatedTree* a, const DatedTree* b, double x, double y) {
        OGRFeature f(layer->GetLayerDefn());
        f.SetFID(++fid);
        f.SetField("status", statusName(status));
        if (a) f.SetField("id_old", a->id); else f.SetFieldNull(f.GetFieldIndex("id_old"));
        if (b) f.SetField("id_new", b->id); else f.SetFieldNull(f.GetFieldIndex("id_new"));
        const std::optional<double> ha = a ? std::optional(a->height) : std::nullopt, hb = b ? std::optional(b->height) : std::nullopt;
        const std::optional<double> ca = a ? a->crownArea : std::nullopt, cb = b ? b->crownArea : std::nullopt;
        setReal(f, "height_old", ha);
        setReal(f, "height_new", hb);
        setReal(f, "height_growth_m", difference(hb, ha));
        setReal(f, "crown_area_old_m2", ca);
        setReal(f, "crown_area_new_m2", cb);
        setReal(f, "crown_growth_m2", difference(cb, ca));
        if (diameters) {
            setReal(f, "dbh_old_cm", a ? a->dbh : std::nullopt);
            setReal(f, "dbh_new_cm", b ? b->dbh : std::nullopt);
        }
        // The feature takes ownership of the new point, so it must not be deleted here.
        f.SetGeometryDirectly(new OGRPoint(x, y));
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(path);
    };
    for (std::size_t i = 0; i < old.size(); ++i) {
        const TreeChange& c = outcome.old[i];
        // A pair becomes a single row at the first date's position. That is why the second loop
        // writes only trees without a partner: 100 old and 90 new trees with 80 pairs give 110
        // rows.
        write(c.status, &old[i], c.partner >= 0 ? &young[static_cast<std::size_t>(c.partner)] : nullptr, old[i].x, old[i].y);
    }
    for (std::size_t i = 0; i < young.size(); ++i)
        if (outcome.young[i].partner < 0) write(outcome.young[i].status, nullptr, &young[i], youngMoved[i].x, youngMoved[i].y);
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(path);
}

// Layer lost_crowns: the first date's crown of each lost tree.
void writeLostCrowns(GDALDataset& gpkg, const std::string& path, const OGRSpatialReference* srs, const std::string& oldGpkg,
                     const std::string& method, const std::vector<DatedTree>& old, const Outcome& outcome)
{
    OGRLayer* layer = gpkg.CreateLayer("lost_crowns", const_cast<OGRSpatialReference*>(srs), wkbMultiPolygon, nullptr);
    if (!layer) failWriting(path);
    addField(*layer, "id_old", OFTInteger, path);
    addField(*layer, "height_old", OFTReal, path);
    addField(*layer, "crown_area_old_m2", OFTReal, path);
    // Without a crown method there are no crowns to copy. The layer is still created with its
    // fields, so readers find the same layers in each change.gpkg, here with no rows.
    if (method.empty()) return;
    std::vector<std::int32_t> lost;
    // The ids are gathered in list order and searched by bisection below, so the first date's list
    // must be sorted by ascending id. Otherwise lost crowns would be missed without any error.
    for (std::size_t i = 0; i < old.size(); ++i)
        if (outcome.old[i].status == TreeStatus::Lost) lost.push_back(old[i].id);
    // The crowns are read from the first date's own result in the work folder, so this has to
    // happen before publishDate moves that file away.
    const GDALDatasetUniquePtr source(GDALDataset::Open(oldGpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    OGRLayer* crowns = source ? source->GetLayerByName(("crowns_" + method).c_str()) : nullptr;
    if (!crowns) throw Failure::inFile(oldGpkg, "has no layer crowns_" + method);
    if (gpkg.StartTransaction() != OGRERR_NONE) failWriting(path);
    GIntBig fid = 0;
    for (const auto& c : *crowns) {
        const std::int32_t id = c->GetFieldAsInteger("id");
        if (!std::binary_search(lost.begin(), lost.end(), id)) continue;
        OGRFeature f(layer->GetLayerDefn());
        f.SetFID(++fid);
        f.SetField("id_old", id);
        f.SetField("height_old", c->GetFieldAsDouble("max_height"));
        f.SetField("crown_area_old_m2", c->GetFieldAsDouble("area_m2"));
        if (const OGRGeometry* g = c->GetGeometryRef()) f.SetGeometry(g);
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(path);
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(path);
}

// The cells valid at both dates in each stand and grid cell, with each date's crown cells.
struct ZoneCells {
    // Stand vectors follow the order of zones.stands. Grid vectors are stored row by row, gw cells
    // to a row.
    std::vector<CellCounts> standOld, standNew, gridOld, gridNew;
    // Columns and rows of the summary grid; both stay 0 when no grid is asked for.
    std::int32_t gw = 0, gh = 0;
};

// change.tif block by block, and the cells of the stands and grid cells beside it.
ZoneCells writeChangeRaster(const std::string& path, const DatePair& rasters, const Plan& plan, const Zones& zones,
                            const OGRSpatialReference* srs, double floodLimit, GDALProgressFunc progress, void* data)
{
    const std::int32_t nx = rasters.nx(), ny = rasters.ny(), k = plan.inventory.gridCells;
    ZoneCells z;
    z.standOld.resize(zones.stands.size());
    z.standNew.resize(zones.stands.size());
    // Rounds up, so a remainder at the right or bottom edge gets a smaller grid cell of its own:
    // 100 columns with k = 30 give 99 / 30 + 1 = 4. Subtracting one first keeps an exact multiple
    // such as 90 at 3.
    if (k > 0) {
        z.gw = (nx - 1) / k + 1;
        z.gh = (ny - 1) / k + 1;
        z.gridOld.resize(static_cast<std::size_t>(z.gw) * static_cast<std::size_t>(z.gh));
        z.gridNew.resize(z.gridOld.size());
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "INTERLEAVE=BAND", "BIGTIFF=IF_SAFER", nullptr};
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), nx, ny, 2, GDT_Float32, const_cast<char**>(options)));
    if (!ds) failWriting(path);
    std::array<double, 6> g = rasters.first().geotransform();
    ds->SetGeoTransform(g.data());
    if (srs) ds->SetSpatialRef(srs);
    ds->GetRasterBand(1)->SetDescription("height_change_m");
    ds->GetRasterBand(2)->SetDescription("canopy_lost");
    for (int b = 1; b <= 2; ++b) ds->GetRasterBand(b)->SetNoDataValue(NO_DATA);
    const bool summaries = !zones.stands.empty() || k > 0;
    for (std::int32_t y0 = 0; y0 < ny; y0 += BLOCK_ROWS) {
        const Rect rect{0, y0, nx, std::min(ny, y0 + BLOCK_ROWS)};
        const DateRows rows = rasters.read(rect);
        // Both buffers start as no data, and cells not valid at both dates keep that value. This
        // separates "unknown" from a change of 0 or a crown that was not lost.
        std::vector<float> change(rows.oldHeights.size(), static_cast<float>(NO_DATA)), lost(change);
        for (std::size_t i = 0; i < change.size(); ++i) {
            if (!rows.bothValid(i)) continue;
            change[i] = static_cast<float>(rows.newHeights[i] - static_cast<double>(rows.oldHeights[i]));
            // A cell counts as lost canopy when it belonged to a crown at the first date and is
            // now below the flood limit. With a limit of 2 m, a crown cell now at 1.2 m gets 1,
            // and one at 2.0 m gets 0.
            lost[i] = rows.oldLabels[i] != 0 && rows.newHeights[i] < floodLimit ? 1.0f : 0.0f;
        }
        for (int b = 1; b <= 2; ++b)
            if (ds->GetRasterBand(b)->RasterIO(GF_Write, 0, y0, nx, rect.height(), b == 1 ? change.data() : lost.data(), nx,
                                               rect.height(), GDT_Float32, 0, 0, nullptr) != CE_None)
                failWriting(path);
        if (summaries)
            for (std::int32_t r = rect.y0; r < rect.y1; ++r) {
                // Adds a cell to both dates at once if it is valid at both and inside the area.
                // The two valid counts thus stay equal, so the crown shares of the dates refer to
                // the same ground; writeChangeGrid relies on this and tests one date only.
                const auto count = [&](CellCounts& a, CellCounts& b, std::int32_t c) {
                    const std::size_t at = rows.at(c, r);
                    if (!rows.bothValid(at) || !zones.inArea(c, r)) return;
                    ++a.valid;
                    ++b.valid;
                    a.crown += rows.oldLabels[at] != 0;
                    b.crown += rows.newLabels[at] != 0;
                };
                // Each stand is walked on its own, so a cell that lies in two overlapping stands
                // counts in both. The spans are half-open: the column "to" is not part of them.
                for (std::size_t s = 0; s < zones.stands.size(); ++s)
                    zones.stands[s].spans(r, 0, nx, [&](std::int32_t from, std::int32_t to) {
                        for (std::int32_t c = from; c < to; ++c) count(z.standOld[s], z.standNew[s], c);
                    });
                if (k > 0)
                    for (std::int32_t c = 0; c < nx; ++c) {
                        // With k = 30 and gw = 4, row 35 and column 65 fall into grid row 1 and
                        // grid column 2, which is index 1 * 4 + 2 = 6. sumTrees uses the same
                        // formula, and the two must stay alike.
                        const std::size_t cell = static_cast<std::size_t>(r / k) * static_cast<std::size_t>(z.gw) + static_cast<std::size_t>(c / k);
                        count(z.gridOld[cell], z.gridNew[cell], c);
                    }
            }
        // The raster fills the progress up to 0.9; the caller reports the later steps from 0.95
        // on.
        report(progress, data, 0.9 * static_cast<double>(rect.y1) / static_cast<double>(ny), "change raster");
    }
    // GDAL may keep written blocks in its cache until the dataset is closed, so the file is
    // complete only after this step.
    closeWritten(ds, path);
    return z;
}

// The sums of every stand and grid cell: the first date's trees in id
// order, then the second date's.
void sumTrees(std::vector<ChangeSums>& stands, std::vector<ChangeSums>& grid, const ZoneCells& cells, const Plan& plan,
              const Zones& zones, const DatePair& rasters, const std::vector<DatedTree>& old, const std::vector<DatedTree>& young,
              const std::vector<match::Tree>& youngMoved, const Outcome& outcome)
{
    // The cell counts must be final before this, as they go into the sums when these are
    // constructed. Both vectors are expected empty: the sums are appended in the order of the
    // zones and then found by the zone's index.
    const double cellArea = plan.pixelSize() * plan.pixelSize();
    for (std::size_t s = 0; s < zones.stands.size(); ++s) stands.emplace_back(cells.standOld[s], cells.standNew[s], cellArea);
    for (std::size_t c = 0; c < cells.gridOld.size(); ++c) grid.emplace_back(cells.gridOld[c], cells.gridNew[c], cellArea);
    const std::int32_t k = plan.inventory.gridCells;
    const auto record = [&](const DatedTree& t, std::int32_t column, std::int32_t row) {
        // A tree without a crown area gets a crown diameter of 0.0, while a missing stem diameter
        // is passed on as missing.
        TreeRecord r{column, row, static_cast<float>(t.height), t.crownArea ? crownDiameterM(*t.crownArea) : 0.0, t.dbh};
        return r;
    };
    // Finds the zones of one tree and calls "add" for each: every stand holding its cell, and the
    // one grid cell if there is a grid. Trees with the status Outside, off the raster or outside
    // the area count nowhere, although they do appear in layer trees.
    const auto visit = [&](double x, double y, TreeStatus status, const auto& add) {
        std::int32_t column = 0, row = 0;
        if (status == TreeStatus::Outside || !rasters.cellOf(x, y, column, row) || !zones.inArea(column, row)) return;
        for (std::size_t s = 0; s < zones.stands.size(); ++s)
            if (zones.stands[s].holds(column, row)) add(stands[s], column, row);
        if (k > 0) add(grid[static_cast<std::size_t>(row / k) * static_cast<std::size_t>(cells.gw) + static_cast<std::size_t>(column / k)], column, row);
    };
    for (std::size_t i = 0; i < old.size(); ++i) {
        const TreeChange& c = outcome.old[i];
        // Growth needs a partner. For other trees 0.0 is only a filler, and the status passed
        // along with it tells them apart.
        const double growth = c.partner >= 0 ? young[static_cast<std::size_t>(c.partner)].height - old[i].height : 0.0;
        visit(old[i].x, old[i].y, c.status, [&](ChangeSums& sums, std::int32_t column, std::int32_t row) {
            sums.addOld(record(old[i], column, row), c.status, growth);
        });
    }
    for (std::size_t i = 0; i < young.size(); ++i)
        visit(youngMoved[i].x, youngMoved[i].y, outcome.young[i].status, [&](ChangeSums& sums, std::int32_t column, std::int32_t row) {
            sums.addNew(record(young[i], column, row), outcome.young[i].status);
        });
}

void writeStands(GDALDataset& gpkg, const std::string& path, const OGRSpatialReference* srs, const Plan& plan,
                 const std::vector<ChangeSums>& stands, bool crowns, bool diameters)
{
    const std::vector<std::string> names = changeFigureNames(diameters);
    OGRLayer* layer = gpkg.CreateLayer("stands", const_cast<OGRSpatialReference*>(srs), wkbMultiPolygon, nullptr);
    if (!layer) failWriting(path);
    addField(*layer, "stand_id", plan.inventory.textIds ? OFTString : OFTInteger64, path);
    // These names become integer columns. They must match the spelling in changeFigureNames; a
    // count that is not listed here would be stored as a real number.
    const auto whole = [](const std::string& name) {
        return name == "trees_old" || name == "trees_new" || name == "kept" || name == "lost" || name == "new" || name == "unmatched";
    };
    for (const std::string& name : names) addField(*layer, name.c_str(), whole(name) ? OFTInteger64 : OFTReal, path);
    if (gpkg.StartTransaction() != OGRERR_NONE) failWriting(path);
    for (std::size_t j = 0; j < stands.size(); ++j) {
        OGRFeature f(layer->GetLayerDefn());
        // Stand j of the sums and shape j of the plan must be the same stand, as only the index
        // links the figures to the id and the outline.
        const StandShape& shape = plan.inventory.standShapes[j];
        f.SetFID(static_cast<GIntBig>(j) + 1);
        // An id is null, text or an integer. The field type was chosen from textIds above, and
        // field 0 is stand_id.
        if (shape.id.is_null()) f.SetFieldNull(0);
        else if (shape.id.is_string()) f.SetField(0, shape.id.get<std::string>().c_str());
        else f.SetField(0, static_cast<GIntBig>(shape.id.get<std::int64_t>()));
        const std::vector<std::optional<double>> values = stands[j].values(crowns, diameters);
        for (std::size_t m = 0; m < values.size(); ++m) {
            // Field 0 holds the stand's id, so figure m goes into field m + 1. This needs values()
            // to return the figures in the order of changeFigureNames for the same diameters flag.
            const int field = static_cast<int>(m) + 1;
            if (!values[m]) f.SetFieldNull(field);
            else if (f.GetFieldDefnRef(field)->GetType() == OFTInteger64) f.SetField(field, static_cast<GIntBig>(*values[m]));
            else f.SetField(field, *values[m]);
        }
        // The conversion takes over the released geometry, and the feature takes over its result,
        // so nothing is freed here. A single polygon becomes a multipolygon of one part to suit
        // the layer type.
        f.SetGeometryDirectly(OGRGeometryFactory::forceToMultiPolygon(geometryOf(shape.wkb).release()));
        if (layer->CreateFeature(&f) != OGRERR_NONE) failWriting(path);
    }
    if (gpkg.CommitTransaction() != OGRERR_NONE) failWriting(path);
}

void writeChangeGrid(const std::string& path, const Plan& plan, const ZoneCells& cells, const std::vector<ChangeSums>& grid,
                     const OGRSpatialReference* srs, bool crowns, bool diameters)
{
    const std::vector<std::string> names = changeFigureNames(diameters);
    const std::size_t count = grid.size(), bands = names.size();
    // One buffer holds the bands one after the other: with 12 grid cells, cell 5 of band 2 is at 2
    // * 12 + 5 = 29, counting from zero. Whole bands can then be written straight from it.
    std::vector<double> values(count * bands, NO_DATA);
    for (std::size_t c = 0; c < count; ++c) {
        // A grid cell without a single raster cell valid at both dates stays no data in all bands,
        // so it does not show up as one with zero trees.
        if (cells.gridOld[c].valid == 0) continue;
        const std::vector<std::optional<double>> v = grid[c].values(crowns, diameters);
        for (std::size_t b = 0; b < bands; ++b)
            if (v[b]) values[b * count + c] = *v[b];
    }
    GDALDatasetUniquePtr ds = createGridRaster(path, plan, cells.gw, cells.gh, names, srs);
    for (std::size_t b = 0; b < bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
        if (band->RasterIO(GF_Write, 0, 0, cells.gw, cells.gh, values.data() + b * count, cells.gw, cells.gh, GDT_Float64, 0, 0,
                           nullptr) != CE_None)
            failWriting(path);
    }
    closeWritten(ds, path);
}

nlohmann::ordered_json alignmentJson(const Alignment& a)
{
    // The shift is an array of two numbers, east then north.
    return {{"applied", a.applied},
            {"shift_m", {a.east, a.north}},
            {"pairs", a.pairs},
            {"spread_m", a.spread},
            {"iterations", a.iterations}};
}

// The change run's last lines on stderr: the trees of each date and status,
// the warnings and the files written.
void printChangeSummary(const nlohmann::ordered_json& counts, const std::string& outdir, const std::vector<std::string>& outputs,
                        std::size_t warnings)
{
    std::string line = "crownmap change: " + std::to_string(counts.at("trees_old").get<std::int64_t>()) + " trees at the first date, " +
                       std::to_string(counts.at("trees_new").get<std::int64_t>()) + " at the second:";
    const char* sep = " ";
    for (const TreeStatus s : {TreeStatus::Kept, TreeStatus::Lost, TreeStatus::New, TreeStatus::Unmatched, TreeStatus::Outside}) {
        // Reads the counts by status name, and at() throws for a missing key, so this list of
        // statuses must not name one that runChange has not counted.
        line += sep + std::to_string(counts.at(statusName(s)).get<std::int64_t>()) + " " + statusName(s);
        sep = ", ";
    }
    line += warnings == 0 ? "; no warnings" : "; " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings") + " (in run.json)";
    std::string files;
    for (const std::string& f : outputs) files += (files.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "%s\ncrownmap change: written to %s: %s, and the runs of both dates in old/ and new/\n", line.c_str(),
                 outdir.c_str(), files.c_str());
}

}  // namespace

// Runs the whole comparison and returns the warnings, which also go into run.json. Problems that
// rule out a result are thrown as failures. Since publishing comes last, a failure before it
// leaves no new result files in the final places.
std::vector<std::string> runChange(const std::string& oldChm, const std::string& newChm, const std::string& outdir,
                                   const ChangeSettings& settings, GDALProgressFunc progress, void* progressData)
{
    const auto start = std::chrono::steady_clock::now();
    initialiseGdal();
    const Options& options = settings.options;
    std::vector<std::string> warnings;
    double maxDistance = 0.0;
    {
        // Both rasters are opened only for the checks and the default distance, and are closed at
        // the end of this block, before the long runs start.
        const InputRaster a(oldChm, options.band), b(newChm, options.band);
        warnings = checkDates(oldChm, newChm, a, b);
        // The default is at least the diagonal of the coarser cell, because a treetop can move to
        // a diagonal neighbour without any real change. Cells of 2 m give 2.83 m, used if that
        // exceeds CHANGE_DISTANCE.
        maxDistance = settings.maxDistance.value_or(std::max(CHANGE_DISTANCE, std::sqrt(2.0) * std::max(cellSide(a), cellSide(b))));
    }
    match::checkLimits(match::MatchLimits{maxDistance, std::nullopt});
    // The results go to three folders, so each input is checked against all of them before
    // anything is created.
    for (const std::string& input : {oldChm, newChm}) {
        refuseInputAsOutput(input, outdir);
        refuseInputAsOutput(input, outdir + "/old");
        refuseInputAsOutput(input, outdir + "/new");
    }
    createOutputFolder(outdir);
    recoverResultSet(outdir);
    checkResultPaths(outdir);

    // Both dates run whole into a work folder, published with the change.
    const StagedFolder work(outdir + "/.crownmap-work");
    const std::string oldRun = work.file("old"), newRun = work.file("new");
    report(progress, progressData, 0.0, "first date");
    // The run writes into the work folder, and is also told the folder its files will end up in.
    runCrownmap(oldChm, oldRun, options, settings.run, outdir + "/old");
    report(progress, progressData, 0.0, "second date");
    runCrownmap(newChm, newRun, options, settings.run, outdir + "/new");

    const std::vector<DatedTree> old = readTreeList(oldRun + "/crowns.gpkg", options);
    const std::vector<DatedTree> young = readTreeList(newRun + "/crowns.gpkg", options);
    // The shift is estimated even without --align, so that the warning below and run.json can
    // report it. Only "applied" moves anything; without --align it stays at its default.
    const Alignment alignment = estimateShift(old, young, maxDistance, settings.align);
    const Alignment applied = settings.align ? alignment : Alignment{};
    // Warns when the offset uses up much of the pairing distance. With a limit of 3 m the
    // threshold is 0.5 * 3 / 1.414 = 1.06 m, so a shift of 1.2 m is reported though trees may
    // still pair.
    if (!settings.align && std::hypot(alignment.east, alignment.north) > 0.5 * maxDistance / std::sqrt(2.0))
        warnings.push_back("the second date's tops lie " + metres(alignment.east) + " m east and " + metres(alignment.north) +
                           " m north of the first's (median of " + std::to_string(alignment.pairs) +
                           " pairs): --align would correct it");
    const std::vector<match::Tree> youngMoved = inFirstFrame(young, applied);

    // Flood wins if both methods are on. The name selects the label rasters here and the crown
    // layer in writeLostCrowns, so all crown figures come from one method.
    const std::string method = options.flood() ? "flood" : options.growing() ? "grow" : "";
    const std::string oldLabels = method.empty() ? "" : oldRun + "/crowns_" + method + ".tif";
    const std::string newLabels = method.empty() ? "" : newRun + "/crowns_" + method + ".tif";
    const DatePair rasters(oldChm, newChm, options.band, oldLabels, newLabels, applied);
    const Outcome outcome = treeStatuses(old, young, youngMoved, rasters, maxDistance, settings.rules, newChm);

    // The first date's grid with the stands, grid and area of the options.
    Plan plan;
    plan.input = oldChm;
    plan.nx = rasters.nx();
    plan.ny = rasters.ny();
    plan.geotransform = rasters.first().geotransform();
    plan.srsWkt = rasters.first().srsWkt();
    plan.units = rasters.first().units();
    plan.options = options;
    planInventory(plan, options);
    const Zones zones(plan);
    const auto srs = spatialReference(plan);
    const bool diameters = options.dbhModel.has_value(), crowns = !method.empty();

    // Separate from the work folder: this one holds only the change's own files until they are
    // published.
    StagedFolder staged(outdir + "/.crownmap");
    const ZoneCells cells = writeChangeRaster(staged.file("change.tif"), rasters, plan, zones, srs.get(), options.floodLimit,
                                              progress, progressData);
    std::vector<ChangeSums> standSums, gridSums;
    sumTrees(standSums, gridSums, cells, plan, zones, rasters, old, young, youngMoved, outcome);
    {
        const FixedDate date;
        const std::string path = staged.file("change.gpkg");
        GDALDatasetUniquePtr gpkg(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!gpkg) failWriting(path);
        writeTrees(*gpkg, path, srs.get(), old, young, youngMoved, outcome, diameters);
        writeLostCrowns(*gpkg, path, srs.get(), oldRun + "/crowns.gpkg", method, old, outcome);
        if (plan.inventory.stands) writeStands(*gpkg, path, srs.get(), plan, standSums, crowns, diameters);
        closeWritten(gpkg, path);
    }
    if (plan.inventory.gridCells > 0)
        writeChangeGrid(staged.file("change_grid.tif"), plan, cells, gridSums, srs.get(), crowns, diameters);

    nlohmann::ordered_json counts{{"trees_old", old.size()}, {"trees_new", young.size()}};
    for (const TreeStatus s : {TreeStatus::Kept, TreeStatus::Lost, TreeStatus::New, TreeStatus::Unmatched, TreeStatus::Outside}) {
        std::int64_t n = 0;
        for (const TreeChange& c : outcome.old) n += c.status == s;
        // A pair is counted from the first date's side only. With 80 pairs Kept is 80, not 160,
        // and the five counts add up to the number of rows in layer trees.
        for (const TreeChange& c : outcome.young) n += c.status == s && c.partner < 0;
        counts[statusName(s)] = n;
    }
    if (plan.inventory.stands) counts["stands"] = standSums.size();
    for (const std::string& w : plan.warnings) warnings.push_back(w);
    nlohmann::ordered_json run;
    run["program"] = CROWNMAP_VERSION;
    run["command"] = "change";
    run["old"] = fs::absolute(oldChm).lexically_normal().string();
    run["new"] = fs::absolute(newChm).lexically_normal().string();
    run["parameters"] = toJson(options);
    run["max_distance_m"] = maxDistance;
    run["rules"] = {{"lost_share", settings.rules.lostShare}, {"new_rise_m", settings.rules.newRise}, {"near_m", maxDistance / 2.0}};
    // Records the estimate, not the shift in use, so the offset can be read here even when --align
    // was not given.
    run["alignment"] = alignmentJson(alignment);
    run["counts"] = counts;
    run["warnings"] = warnings;
    run["runs"] = {{"old", "old/run.json"}, {"new", "new/run.json"}};
    // Taken just before run.json is written, so publishing is not part of the time.
    run["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    staged.write("run.json", run.dump(2) + '\n');

    report(progress, progressData, 0.95, "publishing");
    // The runs of the dates go first, so that the change's run.json, which points to old/run.json
    // and new/run.json, is not published before them.
    publishDate(oldRun, outdir + "/old");
    publishDate(newRun, outdir + "/new");
    // Names the files for publishResultSet and the summary. The condition on the grid must match
    // the one under which change_grid.tif was written.
    std::vector<std::string> outputs{"change.gpkg", "change.tif"};
    if (plan.inventory.gridCells > 0) outputs.push_back("change_grid.tif");
    outputs.push_back("run.json");
    publishResultSet(staged, outdir, outputs);
    report(progress, progressData, 1.0, "change");
    if (!settings.run.quiet) printChangeSummary(counts, outdir, outputs, warnings.size());
    return warnings;
}

}  // namespace forest::crownmap
