#include "crownmap/run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/failure.h"
#include "crownmap/merge.h"
#include "crownmap/plan.h"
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

void runTiles(const std::string& workdir, int jobs, ProgressReport& progress)
{
    const Plan plan = readPlan(workdir);
    const std::int32_t count = plan.tileCount();
    std::atomic<std::int32_t> next{0};
    std::atomic<std::int32_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::int32_t failedTile = count;
    std::exception_ptr failure;
    const auto work = [&] {
        for (;;) {
            const std::int32_t i = next.fetch_add(1);
            if (i >= count || failed.load()) return;
            try {
                runTile(plan, i, workdir);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (i < failedTile) {
                    failedTile = i;
                    failure = std::current_exception();
                }
                failed.store(true);
                return;
            }
            const std::int32_t finished = done.fetch_add(1) + 1;
            const std::lock_guard lock(mutex);
            progress.report(static_cast<double>(finished) / count,
                            "tiles " + std::to_string(finished) + " of " + std::to_string(count));
        }
    };
    const int threads = std::max(1, std::min<int>(jobs, count));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

void runCrownmap(const std::string& input, const std::string& outdir, const Options& options, const RunSettings& settings)
{
    namespace fs = std::filesystem;
    const auto start = std::chrono::steady_clock::now();
    ProgressReport progress(settings.quiet);
    const int jobs = settings.jobs > 0 ? settings.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const Plan plan = makePlan(input, options, jobs);
    if (plan.srsWkt.empty())
        std::fprintf(stderr, "crownmap: warning: %s has no coordinate system; the outputs will have none\n",
                     plan.input.c_str());
    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir)) throw Failure::inFile(outdir, "the output folder cannot be created");
    const std::string workdir = (fs::path(outdir) / ".crownmap-work").string();
    fs::remove_all(workdir, ec);
    if (!fs::create_directory(workdir, ec) || ec)
        throw Failure::inFile(outdir, "the output folder is not writable" + (ec ? ": " + ec.message() : std::string()));
    try {
        writePlan(plan, workdir);
        const double planSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runTiles(workdir, jobs, progress);
        progress.finish();
        mergeTiles(workdir, outdir, MergeSettings{planSeconds, jobs}, ProgressReport::callback, &progress);
        progress.finish();
    } catch (...) {
        progress.finish();
        fs::remove_all(workdir, ec);
        throw;
    }
    fs::remove_all(workdir, ec);
}

}  // namespace forest::crownmap
