#include "crownmap/run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/failure.h"
#include "crownmap/merge.h"
#include "crownmap/parallel.h"
#include "crownmap/plan.h"
#include "crownmap/result_set.h"
#include "crownmap/staging.h"
#include "crownmap/tile.h"

namespace forest::crownmap {

namespace {

std::string clock(double seconds)
{
    const auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

ProgressReport::ProgressReport(bool quiet)
    : quiet_(quiet), terminal_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()), stageStart_(start_),
      lastLine_(start_)
{
}

ProgressReport::~ProgressReport() { finish(); }

int ProgressReport::callback(double complete, const char* message, void* data)
{
    static_cast<ProgressReport*>(data)->report(complete, message ? message : "");
    return TRUE;
}

void ProgressReport::report(double complete, const std::string& message)
{
    if (quiet_) return;
    const auto now = std::chrono::steady_clock::now();
    // A fraction that falls back starts a new stage (the tiles, then the merge).
    if (complete < lastComplete_) stageStart_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double inStage = std::chrono::duration<double>(now - stageStart_).count();
    std::string line = "crownmap: " + message + ", " + std::to_string(static_cast<int>(complete * 100.0)) + " %, " +
                       clock(elapsed) + " elapsed";
    if (complete > 0.02 && complete < 1.0) line += ", " + clock(inStage * (1.0 - complete) / complete) + " left";
    if (terminal_) {
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        open_ = true;
    } else {
        // A log gets a line every tenth of the way or every 30 seconds.
        const bool step = static_cast<int>(complete * 10.0) != static_cast<int>(lastComplete_ * 10.0);
        if (!step && std::chrono::duration<double>(now - lastLine_).count() < 30.0 && complete < 1.0) return;
        std::fprintf(stderr, "%s\n", line.c_str());
        lastLine_ = now;
    }
    lastComplete_ = complete;
    std::fflush(stderr);
}

void ProgressReport::finish()
{
    if (open_) std::fprintf(stderr, "\n");
    open_ = false;
}

void printWarnings(const Plan& plan)
{
    for (const std::string& warning : plan.warnings) std::fprintf(stderr, "crownmap: warning: %s\n", warning.c_str());
}

void runTiles(const std::string& workdir, int jobs, ProgressReport& progress)
{
    const Plan plan = readPlan(workdir);
    const std::int32_t count = plan.tileCount();
    std::mutex mutex;
    std::int32_t done = 0;
    // The share done of the tile each worker is on.
    std::vector<double> running(static_cast<std::size_t>(std::max(1, jobs)), 0.0);
    double reported = 0.0;
    const auto report = [&] {
        double complete = done;
        for (const double r : running) complete += r;
        complete /= count;
        // Often enough for a line that moves, seldom enough to cost nothing.
        if (complete < reported + 0.001 && done < count) return;
        reported = complete;
        progress.report(complete, "tiles " + std::to_string(done) + " of " + std::to_string(count));
    };
    parallelFor(count, jobs, [&](std::int32_t i, int worker) {
        auto& share = running[static_cast<std::size_t>(worker)];
        runTile(plan, i, workdir, [&](double fraction) {
            const std::lock_guard lock(mutex);
            share = fraction;
            report();
        });
        const std::lock_guard lock(mutex);
        share = 0.0;
        ++done;
        report();
    });
}

void runCrownmap(const std::string& input, const std::string& outdir, const Options& options, const RunSettings& settings)
{
    namespace fs = std::filesystem;
    const auto start = std::chrono::steady_clock::now();
    ProgressReport progress(settings.quiet);
    const int jobs = settings.jobs > 0 ? settings.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    refuseInputAsOutput(input, outdir);
    Plan plan = makePlan(input, options, jobs, [&progress](double complete) { progress.report(complete, "plan: cells read"); });
    if (settings.adaptTileSize) {
        plan.options.tileSize = automaticTileSize(plan.nx, plan.ny, jobs, options.tileSize, plan.buffer);
        layOutTiles(plan);
    }
    progress.finish();
    printWarnings(plan);
    createOutputFolder(outdir);
    recoverResultSet(outdir);
    checkResultPaths(outdir);
    // The tiles' work folder, gone at the end whatever happens (and the
    // progress line ended before a failure is printed).
    const StagedFolder work((fs::path(outdir) / ".crownmap-work").string());
    writePlan(plan, work.folder());
    const double planSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runTiles(work.folder(), jobs, progress);
    progress.finish();
    mergeTiles(work.folder(), outdir, MergeSettings{planSeconds, jobs}, ProgressReport::callback, &progress);
    progress.finish();
}

}  // namespace forest::crownmap
