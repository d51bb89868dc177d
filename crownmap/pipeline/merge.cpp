#include "crownmap/pipeline/merge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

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

// crowns.gpkg: the tree list, the crown layers and the stands; adds the
// inventory's counts to `counts`.
void writeGeoPackage(const std::string& gpkgPath, const std::string& gridPath, const Plan& plan, const std::string& workdir,
                     const std::vector<PartMeta>& parts, const std::vector<std::string>& methods, bool beside,
                     const Stage& join, nlohmann::ordered_json& counts)
{
    const auto srs = spatialReference(plan);
    std::vector<JoinedPart> joined;
    for (const PartMeta& part : parts) joined.push_back(JoinedPart{part.folder, part.tops});
    // A fixed GeoPackage timestamp, so that equal runs give equal files.
    const FixedDate date;
    GDALDriver* gpkgDriver = GetGDALDriverManager()->GetDriverByName("GPKG");
    GDALDatasetUniquePtr gpkg(gpkgDriver->Create(gpkgPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!gpkg) failWriting(gpkgPath);
    joinLayer(*gpkg, gpkgPath, *createTopsLayer(*gpkg, gpkgPath, plan, srs.get()), joined, beside);
    join(0.2, "tops");
    for (std::size_t m = 0; m < methods.size(); ++m) {
        joinLayer(*gpkg, gpkgPath, *createCrownLayer(*gpkg, gpkgPath, methods[m], srs.get()), joined, beside);
        join(0.2 + 0.6 * static_cast<double>(m + 1) / static_cast<double>(methods.size()), ("crowns_" + methods[m]).c_str());
    }
    if (plan.inventory.summaries())
        counts.update(writeInventory(*gpkg, gpkgPath, gridPath, plan, workdir, srs.get(),
                                     [&](const TreeVisitor& visit) { forEachTree(plan, workdir, visit); },
                                     plan.options.dbhModel.has_value()));
    closeWritten(gpkg, gpkgPath);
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

nlohmann::ordered_json runRecord(const Plan& plan, const std::string& workdir, const MergeSettings& settings,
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
                      {"tiles_total", tileSeconds(plan, workdir)},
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

MergeSummary mergeTiles(const std::string& workdir, const std::string& outdir, const MergeSettings& settings,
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
    const std::vector<std::string> methods = crownMethods(plan);

    // The GeoPackage, and beside it when there are jobs to spare the crown
    // rasters.
    nlohmann::ordered_json counts = partCounts(plan, parts, methods);
    const Stage join(progress, progressData, written ? 0.5 : 0.0, 1.0);
    parallelFor(2, std::min(settings.jobs, 2), [&](std::int32_t task) {
        if (task == 1) {
            TileRows own(plan, workdir, {0, plan.tilesY}, windows);
            for (const std::string& method : methods)
                writeCrownRaster(staged.file("crowns_" + method + ".tif"), plan, workdir, method, own,
                                 std::max(1, settings.jobs - 1));
            return;
        }
        writeGeoPackage(staged.file("crowns.gpkg"), staged.file("grid.tif"), plan, workdir, parts, methods, settings.jobs > 1,
                        join, counts);
    });
    join(1.0, "outputs");

    MergeSummary summary{counts, plan.warnings, 0, {}};
    for (std::string& note : crownLimitNotes(plan, workdir)) {
        summary.warnings.push_back(std::move(note));
        ++summary.mergeWarnings;
    }
    staged.write("run.json", runRecord(plan, workdir, settings, counts, summary.warnings, start).dump(2) + '\n');
    // The new set replaces the old one whole; run.json, last, says which run they are of.
    std::vector<std::string> outputs{"crowns.gpkg"};
    for (const std::string& method : methods) outputs.push_back("crowns_" + method + ".tif");
    if (plan.inventory.gridCells > 0) outputs.push_back("grid.tif");
    outputs.push_back("run.json");
    publishResultSet(staged, outdir, outputs);
    summary.outputs = outputs;
    return summary;
}

}  // namespace forest::crownmap
