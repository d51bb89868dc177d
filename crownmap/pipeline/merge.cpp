#include "crownmap/pipeline/merge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <gdal_priv.h>

#include "core/failure.h"
#include "crownmap/inventory/stands_and_grid.h"
#include "crownmap/inventory/tree_list.h"
#include "crownmap/output/gpkg_join.h"
#include "crownmap/output/layers.h"
#include "crownmap/pipeline/label_raster.h"
#include "crownmap/support/gdal_support.h"
#include "crownmap/support/parallel.h"
#include "crownmap/support/result_set.h"
#include "crownmap/support/staging.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

// The seconds the tiles took, all together.
double tileSeconds(const Plan& plan, const std::string& workdir)
{
    double seconds = 0.0;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i) seconds += readTileMeta(plan, workdir, i).seconds;
    return seconds;
}

std::vector<std::string> crownMethods(const Plan& plan)
{
    std::vector<std::string> methods;
    if (plan.options.flood()) methods.push_back("flood");
    if (plan.options.growing()) methods.push_back("grow");
    return methods;
}

// The counts of run.json that the parts hold.
nlohmann::ordered_json partCounts(const Plan& plan, const std::vector<PartMeta>& parts, const std::vector<std::string>& methods)
{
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
    return counts;
}

// The warnings of the crown limits at or above the height limit, each with
// the tops below it, as the crowns start from their smoothed heights.
std::vector<std::string> crownLimitNotes(const Plan& plan, const std::string& workdir)
{
    const Options& o = plan.options;
    if (crownLimitWarnings(o, 0, 0).empty()) return {};
    std::int64_t belowFlood = 0, belowGrow = 0;
    for (std::int32_t i = 0; i < plan.tileCount(); ++i)
        for (const TileTop& t : readTileTops(plan, workdir, i)) {
            // As the flooding compares: in float; the growth in double.
            belowFlood += t.smoothed < static_cast<float>(o.floodLimit) ? 1 : 0;
            belowGrow += static_cast<double>(t.smoothed) < o.grow.UMINHEIGHT ? 1 : 0;
        }
    return crownLimitWarnings(o, belowFlood, belowGrow);
}

nlohmann::ordered_json runRecord(const Plan& plan, double tilesSeconds, const MergeSettings& settings,
                                 const nlohmann::ordered_json& counts, const std::vector<std::string>& warnings,
                                 std::chrono::steady_clock::time_point start)
{
    nlohmann::ordered_json run;
    run["program"] = CROWNMAP_VERSION;
    run["input"] = plan.input;
    run["size"] = {plan.nx, plan.ny};
    run["geotransform"] = plan.geotransform;
    run["coordinate_system"] = plan.srsWkt.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(plan.srsWkt);
    run["units"] = toJson(plan.units);
    run["warnings"] = warnings;
    run["parameters"] = toJson(plan.options);
    run["buffer"] = plan.buffer;
    run["counts"] = counts;
    run["tree_list"] = treeListOf(plan);
    run["seconds"] = {{"plan", settings.planSeconds},
                      {"tiles_total", tilesSeconds},
                      {"merge", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()}};
    return run;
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

// crowns.gpkg while it is joined: the layers of the tree list and the crowns,
// the join of the parts given so far.
struct StreamedMerge::GeoPackage {
    GeoPackage(const std::string& file, const Plan& plan, const std::vector<std::string>& methods, int threads) : path(file)
    {
        srs = spatialReference(plan);
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        gpkg.reset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!gpkg) failWriting(path);
        std::vector<OGRLayer*> layers{createTopsLayer(*gpkg, path, plan, srs.get())};
        for (const std::string& method : methods) layers.push_back(createCrownLayer(*gpkg, path, method, srs.get()));
        join = std::make_unique<GpkgJoin>(*gpkg, path, layers, threads);
    }
    std::string path;
    std::unique_ptr<OGRSpatialReference> srs;
    GDALDatasetUniquePtr gpkg;
    std::unique_ptr<GpkgJoin> join;
};

// A crown raster while it is written, and the tile rows it numbers the crowns by.
struct StreamedMerge::CrownRaster {
    TileRows rows;
    CrownRasterWriter writer;
};

StreamedMerge::StreamedMerge(const std::string& workdir, const std::string& outdir, int jobs)
    : workdir_(workdir), outdir_(outdir), jobs_(jobs)
{
    initialiseGdal();
    plan_ = std::make_unique<Plan>(readPlan(workdir));
    refuseInputAsOutput(plan_->input, outdir);
    createOutputFolder(outdir);
    recoverResultSet(outdir);
    checkResultPaths(outdir);
    staged_ = std::make_unique<StagedFolder>(outdir + "/.crownmap");
    methods_ = crownMethods(*plan_);
    rasters_.resize(methods_.size());
}

StreamedMerge::CrownRaster& StreamedMerge::crownRaster(std::size_t k)
{
    // Made when first written, so that a tile's failure comes first; each
    // compresses on its share of the jobs but one.
    if (!rasters_[k]) {
        const int compressing = std::max(1, (jobs_ - 1) / static_cast<int>(methods_.size()));
        rasters_[k].reset(new CrownRaster{TileRows(*plan_, workdir_),
                                          CrownRasterWriter(staged_->file("crowns_" + methods_[k] + ".tif"), *plan_, workdir_,
                                                            methods_[k], compressing)});
    }
    return *rasters_[k];
}

void StreamedMerge::writeCrownRows(std::size_t k, std::int32_t complete, std::int32_t ready)
{
    CrownRaster& raster = crownRaster(k);
    raster.rows.extend(complete);
    raster.writer.writeUpTo(raster.rows, ready);
}

StreamedMerge::~StreamedMerge() = default;

void StreamedMerge::openGeoPackage()
{
    // A fixed GeoPackage timestamp, so that equal runs give equal files.
    const FixedDate date;
    const std::string path = staged_->file("crowns.gpkg");
    if (gpkg_) {
        gpkg_.reset();
        VSIUnlink(path.c_str());
    }
    joined_.clear();
    gpkg_ = std::make_unique<GeoPackage>(path, *plan_, crownMethods(*plan_), jobs_);
}

std::int32_t StreamedMerge::joinRows(std::int32_t to)
{
    // Made by the first join, so that a tile's failure comes first.
    if (!gpkg_) openGeoPackage();
    std::vector<JoinedPart> next;
    const std::vector<RowRange> windows = windowRows(*plan_, knownBuffers(*plan_, workdir_));
    std::int32_t row = joined_.empty() ? 0 : joined_.back().rows.to;
    for (; row < to; ++row) {
        std::optional<PartMeta> part = mergePart(*plan_, workdir_, {row, row + 1}, windows);
        if (!part) break;
        next.push_back(JoinedPart{part->folder, part->tops});
        joined_.push_back(std::move(*part));
    }
    gpkg_->join->add(next);
    return row;
}

MergeSummary StreamedMerge::finish(const MergeSettings& settings, GDALProgressFunc progress, void* progressData)
{
    const auto start = std::chrono::steady_clock::now();
    const Plan& plan = *plan_;
    const std::string& workdir = workdir_;
    checkInputUnchanged(plan);
    const std::vector<RowRange> windows = windowRows(plan, knownBuffers(plan, workdir));
    // A part joined while the tiles ran that a tile's grown buffer has made
    // stale: the join starts again.
    if (!gpkg_) {
        openGeoPackage();
    } else if (!joined_.empty()) {
        const std::vector<RowRange> complete = completeMergeParts(plan, workdir);
        for (const PartMeta& part : joined_)
            if (std::find(complete.begin(), complete.end(), part.rows) == complete.end()) {
                openGeoPackage();
                break;
            }
    }
    // The parts still missing take the first half of the progress.
    bool written = false;
    const std::vector<PartMeta> parts =
        completeParts(plan, workdir, windows, settings.jobs, Stage(progress, progressData, 0.0, 0.5), written);
    for (std::size_t k = 0; k < joined_.size(); ++k)
        if (k >= parts.size() || !(parts[k].rows == joined_[k].rows))
            throw Failure::inFile(workdir, "the merge parts changed while they were joined; run the merge again");
    const std::vector<std::string> methods = crownMethods(plan);

    // The GeoPackage, and beside it when there are jobs to spare the crown
    // rasters.
    nlohmann::ordered_json counts = partCounts(plan, parts, methods);
    const Stage join(progress, progressData, written ? 0.5 : 0.0, 1.0);
    // What the merge reads of the tiles besides the crown rasters, read now:
    // then, with jobs to spare, the tiles may go while the GeoPackage is
    // finished.
    const double tilesSeconds = tileSeconds(plan, workdir);
    std::vector<std::string> limitNotes = crownLimitNotes(plan, workdir);
    const bool tilesGoEarly = settings.tilesRead && settings.jobs > 1 && !plan.inventory.summaries();
    std::atomic<std::size_t> rastersLeft{methods.size()};
    // Each crown raster on a thread of its own.
    const auto tasks = static_cast<std::int32_t>(1 + methods.size());
    parallelFor(tasks, std::min(settings.jobs, tasks), [&](std::int32_t task) {
        if (task > 0) {
            CrownRaster& raster = crownRaster(static_cast<std::size_t>(task - 1));
            raster.rows.extend(plan.tilesY);
            raster.writer.finish(raster.rows);
            // The last raster written: no more is read of the tiles.
            if (--rastersLeft == 0 && tilesGoEarly) settings.tilesRead(std::max(1, settings.jobs - 1));
            return;
        }
        const FixedDate date;
        std::vector<JoinedPart> rest;
        for (std::size_t k = joined_.size(); k < parts.size(); ++k) rest.push_back(JoinedPart{parts[k].folder, parts[k].tops});
        gpkg_->join->add(rest);
        join(0.5, "crowns");
        gpkg_->join->finish();
        // Its statements finalized before GDAL writes on and closes the file:
        // SQLite does not close a connection with statements still open.
        gpkg_->join.reset();
        join(0.8, "spatial index");
        if (plan.inventory.summaries())
            counts.update(writeInventory(*gpkg_->gpkg, gpkg_->path, staged_->file("grid.tif"), plan, workdir, gpkg_->srs.get(),
                                         [&](const TreeVisitor& visit) { forEachTree(plan, workdir, visit); },
                                         plan.options.dbhModel.has_value()));
        closeWritten(gpkg_->gpkg, gpkg_->path);
    });
    join(1.0, "outputs");

    MergeSummary summary{counts, plan.warnings, 0, {}};
    for (std::string& note : limitNotes) {
        summary.warnings.push_back(std::move(note));
        ++summary.mergeWarnings;
    }
    staged_->write("run.json", runRecord(plan, tilesSeconds, settings, counts, summary.warnings, start).dump(2) + '\n');
    // The new set replaces the old one whole; run.json, last, says which run they are of.
    std::vector<std::string> outputs{"crowns.gpkg"};
    for (const std::string& method : methods) outputs.push_back("crowns_" + method + ".tif");
    if (plan.inventory.gridCells > 0) outputs.push_back("grid.tif");
    outputs.push_back("run.json");
    publishResultSet(*staged_, outdir_, outputs);
    summary.outputs = outputs;
    return summary;
}

MergeSummary mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
                        GDALProgressFunc progress, void* progressData)
{
    initialiseGdal();
    {
        const Plan plan = readPlan(workdir);
        const std::vector<std::int32_t> missing = incompleteTiles(plan, workdir);
        if (!missing.empty()) refuseIncomplete(plan, workdir, missing);
        checkInputUnchanged(plan);
    }
    StreamedMerge merge(workdir, outdir, settings.jobs);
    return merge.finish(settings, progress, progressData);
}

}  // namespace forest::crownmap
