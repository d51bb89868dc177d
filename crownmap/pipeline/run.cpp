#include "crownmap/pipeline/run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/failure.h"
#include "crownmap/pipeline/merge.h"
#include "crownmap/pipeline/merge_parts.h"
#include "crownmap/support/parallel.h"
#include "crownmap/plan/plan.h"
#include "crownmap/support/result_set.h"
#include "crownmap/support/staging.h"
#include "crownmap/pipeline/tile.h"
#include "crownmap/plan/tile_files.h"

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

namespace {

std::string counted(std::int64_t n, const std::string& one, const std::string& several)
{
    return std::to_string(n) + " " + (n == 1 ? one : several);
}

std::int64_t countOf(const nlohmann::ordered_json& counts, const char* key)
{
    return counts.contains(key) ? counts.at(key).get<std::int64_t>() : 0;
}

}  // namespace

std::string runSummaryText(const MergeSummary& summary, const std::string& outdir, double seconds)
{
    const nlohmann::ordered_json& c = summary.counts;
    std::string trees = "crownmap: " + counted(countOf(c, "tops"), "tree", "trees");
    if (c.contains("trees_with_dbh")) trees += " (" + std::to_string(countOf(c, "trees_with_dbh")) + " with a stem diameter)";
    std::string crowns;
    for (const char* method : {"flood", "grow"})
        if (c.contains(std::string("crowns_") + method))
            crowns += (crowns.empty() ? "" : ", ") + std::to_string(countOf(c, (std::string("crowns_") + method).c_str())) + " " + method;
    trees += crowns.empty() ? "; no crowns" : "; crowns: " + crowns;
    if (c.contains("stands")) trees += "; " + counted(countOf(c, "stands"), "stand", "stands");
    if (c.contains("grid_cells"))
        trees += "; grid of " + std::to_string(countOf(c, "grid_cells")) + " cells (" + std::to_string(countOf(c, "grid_cells_with_data")) +
                 " with data)";
    trees += "; " + (summary.warnings.empty() ? std::string("no warnings")
                                              : counted(static_cast<std::int64_t>(summary.warnings.size()), "warning", "warnings") +
                                                    " (above, and in run.json)");
    char time[64];
    std::snprintf(time, sizeof time, "crownmap: done in %.1f s; written to ", seconds);
    std::string files;
    for (const std::string& f : summary.outputs) files += (files.empty() ? "" : ", ") + f;
    return trees + "\n" + time + outdir + ": " + files + "\n";
}

void reportMerge(const MergeSummary& summary, const std::string& outdir, double seconds, bool quiet)
{
    for (std::size_t i = summary.warnings.size() - summary.mergeWarnings; i < summary.warnings.size(); ++i)
        std::fprintf(stderr, "crownmap: warning: %s\n", summary.warnings[i].c_str());
    if (!quiet) std::fprintf(stderr, "%s", runSummaryText(summary, outdir, seconds).c_str());
}

void runTiles(const std::string& workdir, int jobs, ProgressReport& progress, StreamedMerge* merge)
{
    const Plan plan = readPlan(workdir);
    const std::int32_t count = plan.tileCount(), rows = plan.tilesY;
    std::mutex mutex;
    std::condition_variable changed;
    // The tiles are taken in index order; a tile row's merge part as soon as
    // every tile row it reads is complete, before the next tile.
    std::int32_t nextTile = 0, done = 0, partsDone = 0, running = 0;
    std::vector<std::int32_t> rowTiles(static_cast<std::size_t>(rows), 0);
    std::vector<RowRange> windows = windowRows(plan, std::vector<std::int32_t>(static_cast<std::size_t>(count), plan.buffer));
    std::vector<bool> partStarted(static_cast<std::size_t>(rows), false), partWritten(static_cast<std::size_t>(rows), false);
    // The tile rows whose parts the merge has joined; one thread joins at a time.
    std::int32_t joinedRows = 0;
    bool joining = false;
    const auto joinable = [&] {
        return merge && !joining && joinedRows < rows && partWritten[static_cast<std::size_t>(joinedRows)];
    };
    // The crown rasters' rows written, by raster; one thread writes each.
    const std::size_t rasters = merge ? merge->crownRasters() : 0;
    std::vector<std::int32_t> rasterRows(rasters, 0);
    std::vector<bool> rasterBusy(rasters, false);
    // The tile rows complete from the top, and those below which the raster
    // rows can be written: every tile row their tiles' windows reach is
    // complete.
    const auto rasterReady = [&](std::int32_t& complete) {
        complete = 0;
        while (complete < rows && rowTiles[static_cast<std::size_t>(complete)] == plan.tilesX) ++complete;
        std::int32_t ready = 0;
        while (ready < complete && (windows[static_cast<std::size_t>(ready)].to - 1) / plan.options.tileSize < complete) ++ready;
        return ready;
    };
    const auto rasterToWrite = [&](std::int32_t& complete, std::int32_t& ready) -> std::int32_t {
        if (rasters == 0) return -1;
        ready = rasterReady(complete);
        for (std::size_t k = 0; k < rasters; ++k)
            if (!rasterBusy[k] && rasterRows[k] < ready) return static_cast<std::int32_t>(k);
        return -1;
    };
    std::int32_t lowestFailed = count;
    std::exception_ptr failure;
    // The share done of the tile each worker is on.
    std::vector<double> share(static_cast<std::size_t>(std::max(1, jobs)), 0.0);
    double reported = 0.0;
    // A part costs about a quarter of its row's tiles.
    const double partWeight = 0.25 * plan.tilesX;
    const auto report = [&] {
        double complete = done + partsDone * partWeight;
        for (const double r : share) complete += r;
        complete /= count + rows * partWeight;
        // Often enough for a line that moves, seldom enough to cost nothing.
        if (complete < reported + 0.001 && (done < count || partsDone < rows)) return;
        reported = complete;
        progress.report(complete, "tiles " + std::to_string(done) + " of " + std::to_string(count) + ", merge parts " +
                                      std::to_string(partsDone) + " of " + std::to_string(rows));
    };
    const auto readyPart = [&]() -> std::int32_t {
        for (std::int32_t r = 0; r < rows; ++r) {
            if (partStarted[static_cast<std::size_t>(r)]) continue;
            const RowRange reach = partReach(plan, windows, {r, r + 1});
            bool ready = true;
            for (std::int32_t q = reach.from; q < reach.to && ready; ++q) ready = rowTiles[static_cast<std::size_t>(q)] == plan.tilesX;
            if (ready) return r;
        }
        return -1;
    };
    const auto work = [&](int worker) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (failure) return;
            std::int32_t part = readyPart(), tile = -1;
            // The parts first, then the join, so that little of either is
            // left after the last tile.
            const bool join = part < 0 && joinable();
            std::int32_t complete = 0, ready = 0;
            const std::int32_t raster = part < 0 && !join ? rasterToWrite(complete, ready) : -1;
            const bool other = part >= 0 || join || raster >= 0;
            if (!other && nextTile < count) tile = nextTile++;
            if (!other && tile < 0) {
                if (running == 0) return;  // nothing left that another task could make ready
                changed.wait(lock);
                continue;
            }
            if (part >= 0) partStarted[static_cast<std::size_t>(part)] = true;
            // Once the tiles are all taken, a part draws its crowns on the
            // workers that wait.
            const int partThreads = nextTile == count ? std::max(1, jobs - running) : 1;
            std::int32_t joinTo = joinedRows;
            if (join) {
                joining = true;
                while (joinTo < rows && partWritten[static_cast<std::size_t>(joinTo)]) ++joinTo;
            }
            if (raster >= 0) rasterBusy[static_cast<std::size_t>(raster)] = true;
            ++running;
            lock.unlock();
            std::exception_ptr failed;
            std::int32_t buffer = 0;
            bool wrote = false;
            try {
                if (join) {
                    joinTo = merge->joinRows(joinTo);
                } else if (raster >= 0) {
                    merge->writeCrownRows(static_cast<std::size_t>(raster), complete, ready);
                } else if (part >= 0) {
                    // A part that cannot be written yet (a tile whose buffer grew
                    // reaches rows not complete) is written by the merge.
                    try {
                        writeMergePart(plan, workdir, {part, part + 1}, partThreads);
                        wrote = true;
                    } catch (const Failure&) {
                    }
                } else {
                    runTile(plan, tile, workdir, [&](double fraction) {
                        const std::lock_guard progressLock(mutex);
                        share[static_cast<std::size_t>(worker)] = fraction;
                        report();
                    });
                    buffer = readTileMeta(plan, workdir, tile).buffer;
                }
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            --running;
            share[static_cast<std::size_t>(worker)] = 0.0;
            if (join) joining = false;
            if (raster >= 0) rasterBusy[static_cast<std::size_t>(raster)] = false;
            if (failed) {
                // A tile's failure before the join's and the rasters'.
                const std::int32_t at = join || raster >= 0 ? count : tile;
                if (at < lowestFailed || !failure) {
                    lowestFailed = at;
                    failure = failed;
                }
            } else if (raster >= 0) {
                rasterRows[static_cast<std::size_t>(raster)] = ready;
            } else if (join) {
                // A part that the join did not take (a grown buffer made it
                // stale) is the merge's to write again.
                if (joinTo < rows && partWritten[static_cast<std::size_t>(joinTo)]) partWritten[static_cast<std::size_t>(joinTo)] = false;
                joinedRows = joinTo;
            } else if (part >= 0) {
                ++partsDone;
                partWritten[static_cast<std::size_t>(part)] = wrote;
            } else {
                ++done;
                ++rowTiles[static_cast<std::size_t>(tile / plan.tilesX)];
                // A buffer only grows from the plan's: the row's window widens.
                const Rect w = plan.windowAround(plan.tile(tile).core, buffer);
                RowRange& span = windows[static_cast<std::size_t>(tile / plan.tilesX)];
                span = {std::min(span.from, w.y0), std::max(span.to, w.y1)};
            }
            report();
            changed.notify_all();
        }
    };
    {
        std::vector<std::jthread> pool;
        for (int w = 1; w < std::max(1, std::min(jobs, count)); ++w) pool.emplace_back(work, w);
        work(0);
    }
    if (failure) std::rethrow_exception(failure);
}

void runCrownmap(const std::string& input, const std::string& outdir, const Options& options, const RunSettings& settings,
                 const std::string& shownFolder)
{
    namespace fs = std::filesystem;
    const auto start = std::chrono::steady_clock::now();
    ProgressReport progress(settings.quiet);
    const int jobs = settings.jobs > 0 ? settings.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    refuseInputAsOutput(input, outdir);
    Plan plan = makePlan(input, options, jobs, [&progress](double complete) { progress.report(complete, "plan: cells read"); });
    if (settings.adaptTileSize) {
        plan.options.tileSize = automaticTileSize(plan.nx, plan.ny, jobs, options.tileSize, plan.buffer, tileBytesPerCell(plan.options));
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
    StreamedMerge merge(work.folder(), outdir, jobs);
    runTiles(work.folder(), jobs, progress, &merge);
    progress.finish();
    // The tiles' folders go as soon as the merge no longer reads them.
    const auto removeTiles = [&](int threads) {
        parallelFor(plan.tileCount(), threads, [&](std::int32_t i) {
            std::error_code ignored;
            fs::remove_all(tileFolder(work.folder(), i), ignored);
        });
    };
    const MergeSummary summary = merge.finish(MergeSettings{planSeconds, jobs, removeTiles}, ProgressReport::callback, &progress);
    progress.finish();
    // The work folder's tiles and parts removed on every job (hundreds of
    // megabytes of files): the rest goes with the folder.
    parallelFor(plan.tileCount() + 1, jobs, [&](std::int32_t i) {
        std::error_code ignored;
        fs::remove_all(i < plan.tileCount() ? tileFolder(work.folder(), i) : work.folder() + "/merge", ignored);
    });
    reportMerge(summary, shownFolder.empty() ? outdir : shownFolder,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), settings.quiet);
}

}  // namespace forest::crownmap
