// crownmap: tree tops and crowns of a canopy height raster of any size.
//   crownmap CHM OUTDIR [options]        the whole run on this machine
//   crownmap plan CHM WORKDIR [options]  the same split into steps for a cluster:
//   crownmap tile WORKDIR INDEX          one tile of the plan
//   crownmap status WORKDIR              the tiles still to do
//   crownmap merge WORKDIR OUTDIR        the outputs from the tiles (--rows FROM:TO: one part of it)
//   crownmap tune CHM REFERENCE OUTDIR   detection settings from reference trees
//   crownmap change OLD NEW OUTDIR       what became of every tree between two dates
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <malloc.h>

#include <CLI/CLI.hpp>

#include "core/standard_output.h"
#include "crownmap/change/change.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/cli/options_json.h"
#include "crownmap/plan/plan.h"
#include "crownmap/pipeline/run.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/support/result_set.h"
#include "crownmap/tune/tune.h"

namespace {

// A message for CLI11, which names the option itself.
std::string withoutOptionName(std::string message, const std::string& name)
{
    // For instance, "--min-heights: no step" becomes "no step", so the option is not named twice
    // in the error. A message that starts otherwise passes unchanged.
    if (message.starts_with(name)) message.erase(0, name.size());
    if (message.starts_with(": ")) message.erase(0, 2);
    else if (message.starts_with(" ")) message.erase(0, 1);
    return message;
}

// The check of an option whose text a parser takes or refuses with a Failure.
template <class Parse>
CLI::Validator parsedBy(Parse parse, const std::string& name, const std::string& typeName)
{
    // CLI11 takes an empty string as accepted and any other as the error text. The parsed value is
    // dropped: the option keeps its text, which is parsed again when the command runs.
    return CLI::Validator(
        [parse, name](std::string& text) {
            // The exception must be caught here. runCommand catches only CLI::ParseError around
            // the parsing, so a Failure from a parser would otherwise escape it and end the
            // program without a usage message.
            try {
                parse(text);
                return std::string();
            } catch (const std::exception& e) {
                return withoutOptionName(e.what(), name);
            }
        },
        typeName);
}

// hardware_concurrency() may return 0 when the number is not known; the run then gets one thread.
int threadCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The command line: the variables every option is read into, and the
// subcommands. Its options refer to its members: it stays where it is made.
struct CommandLine {
    CLI::App app{"crownmap: tree tops and crowns of a canopy height raster of any size, in its own coordinate system"};
    // Shared by the whole run and the subcommands: input is the CHM of plan and tune and also the
    // OLD of change. This rests on runCommand allowing at most one subcommand per call.
    std::string input, outdir, workdir;
    forest::crownmap::Options options;
    forest::crownmap::RunSettings run;
    std::string settingsFile;

    // This pointer and the other subcommand pointers are set by the declare functions and belong
    // to app. runChosenCommand dereferences them without a test, so each declare function has to
    // run before it.
    CLI::App* plan = nullptr;
    // Apart from options, because addOptions is called for the app and again for plan, and each
    // set of options writes to its own variables.
    forest::crownmap::Options planOptions;
    int planJobs = 1;
    bool planQuiet = false;

    CLI::App* tile = nullptr;
    std::int32_t index = 0;
    bool tileQuiet = false;

    CLI::App* status = nullptr;
    bool statusParts = false;

    CLI::App* merge = nullptr;
    bool mergeQuiet = false;
    int mergeJobs = threadCount();
    // Left empty, merge joins all tiles into OUTDIR; with a range, it writes one part into
    // WORKDIR.
    std::string mergeRows;

    CLI::App* tune = nullptr;
    std::string reference;
    forest::crownmap::TuneSettings tuning;
    // The grids stay text in the syntax of their options, so that --help can show them as defaults
    // and runTune parses defaults and given values the same way. This one runs from 1 m to 20 m in
    // steps of 0.5 m.
    std::string heightRange = "1:20:0.5";
    // Semicolons part the sets and commas the three weights, so four sets are tried by default,
    // the first with all weights zero.
    std::string weightGrid = "0,0,0;0.05,0.1,0.15;0.1,0.2,0.3;0.2,0.4,0.6";
    std::string windowGrid;

    CLI::App* change = nullptr;
    std::string newInput, changeSettingsFile;
    forest::crownmap::ChangeSettings changeSettings;
};

void declareRunOptions(CommandLine& c)
{
    using namespace forest::crownmap;
    CLI::App& app = c.app;
    app.set_version_flag("--version", CROWNMAP_VERSION);
    addOptionsJsonFlag(app);
    // Must come before --jobs is declared: capture_default_str() copies the value of that moment
    // into the help text.
    c.run.jobs = threadCount();
    // Neither CHM nor OUTDIR is marked required here, since a call with a subcommand does without
    // them at this level. runOnThisMachine checks them instead.
    app.add_option("CHM", c.input, "canopy height raster (any single-band raster GDAL reads)");
    app.add_option("OUTDIR", c.outdir, "output folder");
    addOptions(app, c.options);
    app.add_option("--jobs", c.run.jobs, "tiles processed at once, and threads reading the raster for the plan")->check(countFromOne())->capture_default_str();
    app.add_flag("--quiet", c.run.quiet, "no progress on stderr");
    app.add_option("--settings", c.settingsFile,
                   "kernel, height limit, weights or window and crown limits from a tune.json or a run.json; those "
                   "given on the command line win, and a --min-height given takes the crown limits not given with it")
        ->check(fileName())
        ->check(CLI::ExistingFile)
        ->capture_default_str();
}

void declarePlanCommand(CommandLine& c)
{
    using namespace forest::crownmap;
    CLI::App* plan = c.plan = c.app.add_subcommand("plan", "write the plan of a split run into WORKDIR/plan.json");
    plan->add_option("CHM", c.input, "canopy height raster")->required();
    plan->add_option("WORKDIR", c.workdir, "work folder, seen by every node")->required();
    addOptions(*plan, c.planOptions);
    // The one-machine run's own options are taken too, so that one option list serves both.
    plan->add_option("--jobs", c.planJobs, "threads that read the raster for its highest cell (the tiles run elsewhere)")
        ->check(countFromOne())
        ->capture_default_str();
    // Silences the progress only; the tile count still goes to stdout, where a script can read it.
    plan->add_flag("--quiet", c.planQuiet, "no message");
}

void declareTileCommand(CommandLine& c)
{
    CLI::App* tile = c.tile = c.app.add_subcommand("tile", "process one tile of the plan in WORKDIR");
    tile->add_option("WORKDIR", c.workdir, "work folder")->required();
    // Only the lower bound can be checked while parsing, as the number of tiles is known once
    // runOneTile has read the plan.
    tile->add_option("INDEX", c.index, "tile index, 0 to tile_count - 1")->required()->check(CLI::NonNegativeNumber);
    tile->add_flag("--quiet", c.tileQuiet, "no message");
}

void declareStatusCommand(CommandLine& c)
{
    CLI::App* status = c.status = c.app.add_subcommand("status", "print the indices of the incomplete tiles, comma-separated");
    status->add_option("WORKDIR", c.workdir, "work folder")->required();
    // This turns the meaning of the list round: tiles are listed while they are missing, merge
    // parts once they are complete.
    status->add_flag("--parts", c.statusParts, "print the complete merge parts instead, FROM:TO each, comma-separated");
}

void declareMergeCommand(CommandLine& c)
{
    using namespace forest::crownmap;
    CLI::App* merge = c.merge = c.app.add_subcommand("merge", "write the outputs of a split run from its tiles");
    merge->add_option("WORKDIR", c.workdir, "work folder")->required();
    // Required with --rows too, although that form writes nothing there, so both forms of merge
    // take the same positional arguments.
    merge->add_option("OUTDIR", c.outdir, "output folder")->required();
    merge->add_flag("--quiet", c.mergeQuiet, "no progress on stderr");
    merge->add_option("--jobs", c.mergeJobs, "threads: the merge parts still missing, and the crown rasters beside the GeoPackage")
        ->check(countFromOne())
        ->capture_default_str();
    // No check is attached, because the allowed range depends on the plan's tile rows;
    // writeMergePartOfRows parses the text against the plan.
    merge->add_option("--rows", c.mergeRows,
                      "write only the merge part of tile rows FROM:TO (0 <= FROM < TO <= the plan's tile rows) into "
                      "WORKDIR/merge, for a later merge without --rows to join; OUTDIR is left alone");
}

void declareTuneCommand(CommandLine& c)
{
    using namespace forest::crownmap;
    TuneSettings& tuning = c.tuning;
    tuning.jobs = threadCount();
    CLI::App* tune = c.tune = c.app.add_subcommand("tune", "choose the detection settings that find the reference trees best; writes OUTDIR/tune.json and tune.csv");
    tune->add_option("CHM", c.input, "canopy height raster")->required();
    tune->add_option("REFERENCE", c.reference, "reference tree tops with heights (any file treematch reads)")->required();
    tune->add_option("OUTDIR", c.outdir, "output folder")->required();
    // The pointer is kept for --plot-name, which needs it: a field of plot names without polygons
    // is refused as a usage error.
    CLI::Option* plots = tune->add_option("--plots", tuning.plots, "polygons where the reference is complete (default: the reference trees' convex hull widened by --max-distance)")
        ->check(fileName())
        ->capture_default_str();
    tune->add_option("--plot-name", tuning.plotName, "field of the plots' names in the report (default: plot 1, plot 2, ...)")->needs(plots);
    tune->add_option("--height-field", tuning.heightField, "field or column of the reference trees' heights (default: height)");
    tune->add_option("--max-distance", tuning.maxDistance, "largest distance of a top from its reference tree, m")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, forest::match::LIMIT_MAXIMUM))
        ->capture_default_str();
    tune->add_option("--kernels", tuning.kernels, "smoothing kernels tried")->delimiter(',')->check(kernelChoice())->capture_default_str();
    // The check also expands the range through heightLimits(), so a range that parses but that
    // heightLimits() refuses is reported with the option's name, before the run begins.
    tune->add_option("--min-heights", c.heightRange, "height limits tried, FROM:TO:STEP in m")
        ->check(parsedBy([](const std::string& text) { heightLimits(heightRangeFromText(text)); }, "--min-heights", "FROM:TO:STEP"))
        ->capture_default_str();
    tune->add_option("--weights-grid", c.weightGrid,
                     "cleanup weight sets tried, A,B,C each (allometry, slope breaks, semivariance), separated by ; "
                     "(none: no cleanup, the windows of --windows-grid alone)")
        ->check(parsedBy([](const std::string& text) { weightGridFromText(text); }, "--weights-grid", "A,B,C;..."))
        ->capture_default_str();
    tune->add_option("--windows-grid", c.windowGrid,
                     "variable windows tried beside the weight sets, A,B each (a top is kept when it is the highest "
                     "point within A * height + B m), separated by ;")
        ->check(parsedBy([](const std::string& text) { windowGridFromText(text); }, "--windows-grid", "A,B;..."));
    tune->add_option("--folds", tuning.folds, "folds of the cross-validation by plot; 0: one plot per fold up to 10 plots, else 5")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    tune->add_option("--band", tuning.band, "band of the input raster, from 1")->check(countFromOne())->capture_default_str();
    tune->add_option("--jobs", tuning.jobs, "threads")->check(countFromOne())->capture_default_str();
    tune->add_flag("--quiet", tuning.quiet, "no note of the time taken on stderr");
}

void declareChangeCommand(CommandLine& c)
{
    using namespace forest::crownmap;
    ChangeSettings& s = c.changeSettings;
    // Set before --jobs is declared below, so that the help shows this machine's thread count as
    // the default.
    s.run.jobs = threadCount();
    CLI::App* change = c.change = c.app.add_subcommand(
        "change", "what became of every tree between two dates: OUTDIR/change.gpkg (trees, lost_crowns, stands), change.tif, "
                  "change_grid.tif, run.json; each date's own outputs in OUTDIR/old and OUTDIR/new");
    change->add_option("OLD", c.input, "canopy height raster of the first date")->required();
    change->add_option("NEW", c.newInput, "canopy height raster of the second date, in the same coordinate system")->required();
    change->add_option("OUTDIR", c.outdir, "output folder")->required();
    addOptions(*change, s.options);
    change->add_option("--settings", c.changeSettingsFile,
                       "kernel, height limit, weights or window and crown limits from a tune.json or a run.json; those "
                       "given on the command line win, and a --min-height given takes the crown limits not given with it")
        ->check(fileName())
        ->check(CLI::ExistingFile);
    // The target is an optional, so that no distance given differs from every number given. The
    // default cannot be shown as a plain number, since it depends on the rasters: with 2 m cells
    // the diagonal of 2.83 m replaces 1.5 m.
    change->add_option("--max-distance", s.maxDistance,
                       "largest distance of a tree's tops at both dates, m (default: 1.5, at least a cell diagonal of "
                       "the coarser raster)")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, forest::match::LIMIT_MAXIMUM));
    change->add_flag("--align", s.align, "estimate the shift between the dates' georeferences from the tall trees and apply it");
    // At 0 a highest cell just below the tree's height already makes it lost; at 1 the limit falls
    // to 0 m, so only a negative height would. Values outside 0 to 1 are refused.
    change->add_option("--lost-share", s.rules.lostShare,
                       "lost: the second date's highest cell near an unpaired top is lower by more than this share of "
                       "the tree's height")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    change->add_option("--new-rise", s.rules.newRise,
                       "new: the first date's highest cell near an unpaired top is lower than the tree by more than this, m")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, forest::match::LIMIT_MAXIMUM))
        ->capture_default_str();
    change->add_option("--jobs", s.run.jobs, "tiles processed at once")->check(countFromOne())->capture_default_str();
    change->add_flag("--quiet", s.run.quiet, "no progress on stderr");
}

// The crown limits not given follow the height limit; then the settings of a
// --settings file, where the command line gives none of its own.
void applySettingsFile(const CLI::App& app, const std::string& file, forest::crownmap::Options& options)
{
    using namespace forest::crownmap;
    // Asks the parsed command line which options were typed, because a value equal to its default
    // does not show whether the user gave it. So this works only after parsing.
    const GivenOptions given = givenOptions(app);
    // Comes before takeSettings on purpose: the other way round, limits derived from the height
    // limit could overwrite those just taken from the file.
    followHeightLimit(options, given);
    if (!file.empty()) takeSettings(detectionSettingsFromFile(file), given, options);
}

void runChange(CommandLine& c)
{
    using namespace forest::crownmap;
    ChangeSettings& s = c.changeSettings;
    // Asked of the change subcommand, whose --tile-size is an option apart from the app's own.
    // Asking the app here would miss a size given after change.
    s.run.adaptTileSize = c.change->get_option("--tile-size")->count() == 0;
    applySettingsFile(*c.change, c.changeSettingsFile, s.options);
    ProgressReport progress(s.run.quiet);
    const std::vector<std::string> warnings =
        forest::crownmap::runChange(c.input, c.newInput, c.outdir, s, ProgressReport::callback, &progress);
    // The progress is closed before the warnings are printed, so that the two do not mix on
    // stderr.
    progress.finish();
    for (const std::string& w : warnings) std::fprintf(stderr, "crownmap: warning: %s\n", w.c_str());
}

void writePlanOfRun(const CommandLine& c)
{
    using namespace forest::crownmap;
    ProgressReport progress(c.planQuiet);
    // A copy, as c is const here while the crown limits not given still have to follow the height
    // limit.
    Options options = c.planOptions;
    followHeightLimit(options, givenOptions(*c.plan));
    const Plan p = makePlan(c.input, options, c.planJobs,
                            [&progress](double complete) { progress.report(complete, "plan: cells read"); });
    progress.finish();
    printWarnings(p);
    writePlan(p, c.workdir);
    // Printed only after writePlan has returned, so a script that takes the count from stdout, say
    // to start one job per tile, gets none when the plan could not be written.
    std::printf("%d\n", p.tileCount());
}

void runOneTile(const CommandLine& c)
{
    using namespace forest::crownmap;
    const Plan p = readPlan(c.workdir);
    // False means that the tile was complete before. That is no failure: the command still ends
    // with exit code 0, so a job may be started again for the same tile.
    const bool computed = runTile(p, c.index, c.workdir);
    if (!c.tileQuiet) std::fprintf(stderr, "crownmap: tile %d %s\n", c.index, computed ? "done" : "was already complete");
}

void printStatus(const CommandLine& c)
{
    using namespace forest::crownmap;
    const Plan p = readPlan(c.workdir);
    // The comma goes before each entry but the first, so tiles 3, 7 and 12 print as 3,7,12 and
    // parts as 0:4,4:8. With nothing to list, the output is an empty line.
    std::string line;
    if (c.statusParts) {
        const std::vector<RowRange> parts = completeMergeParts(p, c.workdir);
        for (std::size_t i = 0; i < parts.size(); ++i)
            line += (i ? "," : "") + std::to_string(parts[i].from) + ":" + std::to_string(parts[i].to);
    } else {
        const std::vector<std::int32_t> missing = incompleteTiles(p, c.workdir);
        for (std::size_t i = 0; i < missing.size(); ++i) line += (i ? "," : "") + std::to_string(missing[i]);
    }
    std::printf("%s\n", line.c_str());
}

void writeMergePartOfRows(const CommandLine& c)
{
    using namespace forest::crownmap;
    const Plan p = readPlan(c.workdir);
    const RowRange rows = rowRangeFromText(c.mergeRows, p);
    // Stands before writeMergePart so that a failed check ends the command before a part is
    // written from these tiles.
    checkInputUnchanged(p);
    const bool written = writeMergePart(p, c.workdir, rows, c.mergeJobs);
    if (!c.mergeQuiet)
        std::fprintf(stderr, "crownmap: merge part of tile rows %s %s\n", c.mergeRows.c_str(), written ? "done" : "was already complete");
}

void mergeAllTiles(const CommandLine& c)
{
    using namespace forest::crownmap;
    // Taken before the merge starts, so the reported time covers all of it; a steady clock is not
    // moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    ProgressReport progress(c.mergeQuiet);
    const MergeSummary summary = mergeTiles(c.workdir, c.outdir, MergeSettings{0.0, c.mergeJobs, {}}, ProgressReport::callback, &progress);
    progress.finish();
    reportMerge(summary, c.outdir, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), c.mergeQuiet);
}

void runTune(CommandLine& c)
{
    using namespace forest::crownmap;
    // The checks on the options dropped what they parsed, and CLI11 does not run them on defaults,
    // so the three texts become values only here.
    c.tuning.heights = heightRangeFromText(c.heightRange);
    c.tuning.weights = weightGridFromText(c.weightGrid);
    c.tuning.windows = windowGridFromText(c.windowGrid);
    // A folder where tune.json belongs stops the run before the search.
    checkResultPaths(c.outdir, TUNE_RESULTS);
    const auto start = std::chrono::steady_clock::now();
    const TuneResult result = forest::crownmap::tune(c.input, c.reference, c.tuning);
    for (const std::string& w : result.warnings) std::fprintf(stderr, "crownmap: warning: %s\n", w.c_str());
    writeTuneOutputs(result, c.input, c.reference, c.outdir, c.tuning);
    if (!c.tuning.quiet)
        std::fprintf(stderr, "crownmap: %zu candidates scored in %.1f s\n", result.candidates.size(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The summary is the command's result and goes to stdout even with --quiet. Warnings and the
    // time go to stderr, so the summary can be piped on its own.
    std::printf("%s", tuneSummary(result, c.input, c.outdir).c_str());
}

int runOnThisMachine(CommandLine& c)
{
    using namespace forest::crownmap;
    // Reached by a call without a subcommand, also one with the raster alone. The check comes
    // before any work, and the hint goes to stderr with exit code 1.
    if (c.input.empty() || c.outdir.empty()) {
        std::cerr << "crownmap: give the raster and the output folder (crownmap CHM OUTDIR); see --help\n";
        return 1;
    }
    // The default tile size is an upper limit; a tile size given is kept.
    c.run.adaptTileSize = c.app.get_option("--tile-size")->count() == 0;
    applySettingsFile(c.app, c.settingsFile, c.options);
    runCrownmap(c.input, c.outdir, c.options, c.run);
    return 0;
}

int runChosenCommand(CommandLine& c)
{
    // An App is true when its subcommand was given. merge with --rows must be asked before plain
    // merge, which would otherwise take both forms; with no subcommand the chain ends in the whole
    // run.
    if (*c.plan) writePlanOfRun(c);
    else if (*c.tile) runOneTile(c);
    else if (*c.status) printStatus(c);
    else if (*c.merge && !c.mergeRows.empty()) writeMergePartOfRows(c);
    else if (*c.merge) mergeAllTiles(c);
    else if (*c.tune) runTune(c);
    else if (*c.change) runChange(c);
    else return runOnThisMachine(c);
    return 0;
}

int runCommand(int argc, char** argv)
{
    CommandLine c;
    declareRunOptions(c);
    declarePlanCommand(c);
    declareTileCommand(c);
    declareStatusCommand(c);
    declareMergeCommand(c);
    declareTuneCommand(c);
    declareChangeCommand(c);
    // None is allowed, as the whole run has no subcommand of its own; two in one call are refused.
    c.app.require_subcommand(0, 1);

    try {
        c.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive as a ParseError too, with code 0. exit() prints the text
        // that belongs to the case, and CLI11's various error codes all become 1, the same code as
        // for a failed run.
        const int code = c.app.exit(e);
        return code == 0 ? 0 : 1;
    }

    try {
        return runChosenCommand(c);
    } catch (const std::exception& e) {
        // Messages carry no program name of their own: it is given here once.
        std::fprintf(stderr, "crownmap: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A tile's rasters (tens of MB each) come from the heap, which keeps most
    // of them for the next tile and the merge, rather than mapped afresh each
    // time: a fresh page costs a fault and its zeroing (half the faults of a
    // whole run, the peak memory as it was). 32 MB: the most glibc takes.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Freed memory at the top of the heap goes back to the system only once it exceeds 256 MB.
    // Setting these thresholds also switches off glibc's own adjustment of them, so they hold for
    // the whole run.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The tile count of plan, the list of status and --help go to stdout.
    return forest::finishStandardOutput("crownmap", runCommand(argc, argv));
}
