// The one-machine run (plan, every tile on a pool of threads, merge) and the
// progress report on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <gdal.h>

#include "crownmap/pipeline/merge.h"
#include "crownmap/plan/options.h"
#include "crownmap/plan/plan.h"

namespace forest::crownmap {

class StreamedMerge;

// Progress on stderr in GDAL's callback form: on a terminal one line rewritten
// in place, in a log a plain line now and then; nothing when quiet.
class ProgressReport {
public:
    explicit ProgressReport(bool quiet);
    ~ProgressReport();
    // GDALProgressFunc; data is the ProgressReport.
    static int callback(double complete, const char* message, void* data);
    void report(double complete, const std::string& message);
    void finish();

private:
    bool quiet_, terminal_, open_ = false;
    std::chrono::steady_clock::time_point start_, stageStart_, lastLine_;
    double lastComplete_ = -1.0;
};

struct RunSettings {
    int jobs = 0;  // 0: every core
    bool quiet = false;
    // The options' tile size only as an upper limit: smaller tiles where the
    // raster has too few for the jobs (automaticTileSize).
    bool adaptTileSize = false;
};

// The plan's warnings on stderr, a line each, whether quiet or not.
void printWarnings(const Plan& plan);

// The last lines of a run: the trees, the crowns of each method, the stands
// and grid written, the warnings, the time and the files written.
std::string runSummaryText(const MergeSummary& summary, const std::string& outdir, double seconds);
// The merge's own warnings on stderr whether quiet or not, then unless quiet
// the run's last lines.
void reportMerge(const MergeSummary& summary, const std::string& outdir, double seconds, bool quiet);

// crownmap CHM OUTDIR: the whole chain in one process.
// `shownFolder`: the folder the run's last lines name, when the run is staged
// to be published there (empty: outdir itself).
void runCrownmap(const std::string& input, const std::string& outdir, const Options& options, const RunSettings& run,
                 const std::string& shownFolder = "");

// Runs tiles [0, count) of the plan in workdir on `jobs` threads, and beside
// them the merge part of each tile row as soon as the tile rows it reads are
// complete; with `merge`, the parts written are joined into its crowns.gpkg
// in order, by one thread at a time, as they come, and its crown rasters
// written as far as the tile rows complete allow. The first failure (lowest
// tile index; a part's or the join's after every tile's) is rethrown after
// every thread has stopped.
void runTiles(const std::string& workdir, int jobs, ProgressReport& progress, StreamedMerge* merge = nullptr);

}  // namespace forest::crownmap
