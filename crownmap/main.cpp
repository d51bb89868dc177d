// crownmap: tree tops and crowns of a canopy height raster of any size.
//   crownmap CHM OUTDIR [options]        the whole run on this machine
//   crownmap plan CHM WORKDIR [options]  the same split into steps for a cluster:
//   crownmap tile WORKDIR INDEX          one tile of the plan
//   crownmap status WORKDIR              the tiles still to do
//   crownmap merge WORKDIR OUTDIR        the outputs from the tiles
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/standard_output.h"
#include "crownmap/merge.h"
#include "crownmap/plan.h"
#include "crownmap/run.h"
#include "crownmap/tile.h"

namespace {

int runCommand(int argc, char** argv)
{
    using namespace forest::crownmap;
    CLI::App app{"crownmap: tree tops and crowns of a canopy height raster of any size, in its own coordinate system"};
    app.set_version_flag("--version", CROWNMAP_VERSION);
    std::string input, outdir, workdir;
    Options options;
    RunSettings run;
    run.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    app.add_option("CHM", input, "canopy height raster (any single-band raster GDAL reads)");
    app.add_option("OUTDIR", outdir, "output folder");
    addOptions(app, options);
    app.add_option("--jobs", run.jobs, "tiles processed at once, and threads reading the raster for the plan")->check(countFromOne())->capture_default_str();
    app.add_flag("--quiet", run.quiet, "no progress on stderr");

    Options planOptions;
    CLI::App* plan = app.add_subcommand("plan", "write the plan of a split run into WORKDIR/plan.json");
    plan->add_option("CHM", input, "canopy height raster")->required();
    plan->add_option("WORKDIR", workdir, "work folder, seen by every node")->required();
    addOptions(*plan, planOptions);
    // The one-machine run's own options are taken too, so that one option list serves both.
    int planJobs = 1;
    bool planQuiet = false;
    plan->add_option("--jobs", planJobs, "threads that read the raster for its highest cell (the tiles run elsewhere)")
        ->check(countFromOne())
        ->capture_default_str();
    plan->add_flag("--quiet", planQuiet, "no message");

    std::int32_t index = 0;
    bool tileQuiet = false;
    CLI::App* tile = app.add_subcommand("tile", "process one tile of the plan in WORKDIR");
    tile->add_option("WORKDIR", workdir, "work folder")->required();
    tile->add_option("INDEX", index, "tile index, 0 to tile_count - 1")->required()->check(CLI::NonNegativeNumber);
    tile->add_flag("--quiet", tileQuiet, "no message");

    CLI::App* status = app.add_subcommand("status", "print the indices of the incomplete tiles, comma-separated");
    status->add_option("WORKDIR", workdir, "work folder")->required();

    bool mergeQuiet = false;
    CLI::App* merge = app.add_subcommand("merge", "write the outputs of a split run from its tiles");
    merge->add_option("WORKDIR", workdir, "work folder")->required();
    merge->add_option("OUTDIR", outdir, "output folder")->required();
    merge->add_flag("--quiet", mergeQuiet, "no progress on stderr");
    int mergeJobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    merge->add_option("--jobs", mergeJobs, "threads: the crown rasters are written beside the GeoPackage")
        ->check(countFromOne())
        ->capture_default_str();
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 1;
    }

    try {
        if (*plan) {
            ProgressReport progress(planQuiet);
            const Plan p = makePlan(input, planOptions, planJobs,
                                    [&progress](double complete) { progress.report(complete, "plan: cells read"); });
            progress.finish();
            printWarnings(p);
            writePlan(p, workdir);
            std::printf("%d\n", p.tileCount());
        } else if (*tile) {
            const Plan p = readPlan(workdir);
            const bool computed = runTile(p, index, workdir);
            if (!tileQuiet) std::fprintf(stderr, "crownmap: tile %d %s\n", index, computed ? "done" : "was already complete");
        } else if (*status) {
            const std::vector<std::int32_t> missing = incompleteTiles(readPlan(workdir), workdir);
            std::string line;
            for (std::size_t i = 0; i < missing.size(); ++i) line += (i ? "," : "") + std::to_string(missing[i]);
            std::printf("%s\n", line.c_str());
        } else if (*merge) {
            ProgressReport progress(mergeQuiet);
            mergeTiles(workdir, outdir, MergeSettings{0.0, mergeJobs}, ProgressReport::callback, &progress);
        } else {
            if (input.empty() || outdir.empty()) {
                std::cerr << "crownmap: give the raster and the output folder (crownmap CHM OUTDIR); see --help\n";
                return 1;
            }
            // The default tile size is an upper limit; a tile size given is kept.
            run.adaptTileSize = app.get_option("--tile-size")->count() == 0;
            runCrownmap(input, outdir, options, run);
        }
    } catch (const std::exception& e) {
        // Messages carry no program name of their own: it is given here once.
        std::fprintf(stderr, "crownmap: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The tile count of plan, the list of status and --help go to stdout.
    return forest::finishStandardOutput("crownmap", runCommand(argc, argv));
}
