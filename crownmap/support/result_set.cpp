#include "crownmap/support/result_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "core/failure.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

const std::vector<std::string> RESULT_FILES = {"crowns.gpkg", "crowns_flood.tif", "crowns_grow.tif", "grid.tif",
                                               "change.gpkg", "change.tif",       "change_grid.tif", "run.json"};
const ResultSetKind RUN_RESULTS{RESULT_FILES, ".crownmap", {".crownmap", ".crownmap-work"}};
const ResultSetKind TUNE_RESULTS{{"tune.csv", "tune.json"}, ".crownmap-tune", {".crownmap-tune"}};

namespace {

const char* const SET_LIST = ".set";

// Every name the swap moves away from OUTDIR when the new set does not bring
// it: the set, the file naming the run first, and what a GIS left beside its
// files.
std::vector<std::string> replacedNames(const ResultSetKind& kind)
{
    std::vector<std::string> names{kind.files.back()};
    for (std::size_t i = 0; i + 1 < kind.files.size(); ++i) {
        names.push_back(kind.files[i]);
        names.push_back(kind.files[i] + ".aux.xml");
        names.push_back(kind.files[i] + ".ovr");
    }
    return names;
}

// An exclusive lock on the output folder for as long as it lives; released
// by the system when the process dies. A file system without locks is used
// without.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0) throw Failure::inFile(folder, "the output folder cannot be opened: " + std::string(std::strerror(errno)));
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void moveFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        throw Failure::inFile(from.string(), "cannot be moved to " + to.string() + ": " + ec.message() +
                                                 "; the next crownmap run into this folder finishes replacing the result set");
}

// Steps 2 to 4 of the swap, where they are still to do; the lock is held.
void finishSwap(const fs::path& outdir, const ResultSetKind& kind, const std::function<void()>& afterMove = {})
{
    const auto move = [&afterMove](const fs::path& from, const fs::path& to) {
        moveFile(from, to);
        if (afterMove) afterMove();
    };
    const fs::path fresh = outdir / (kind.swap + "-new"), old = outdir / (kind.swap + "-old");
    std::error_code ec;
    if (present(fresh)) {
        const fs::path list = fresh / SET_LIST;
        if (present(list)) {
            // A folder in the way would be moved aside and removed with the old set.
            checkResultPaths(outdir.string(), kind);
            std::vector<std::string> names;
            const std::string text = readWorkFile(list.string(), 4096);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                if (end > at) names.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            for (const std::string& name : names)
                if (std::find(kind.files.begin(), kind.files.end(), name) == kind.files.end())
                    throw Failure::inFile(list.string(), "names \"" + name + "\", no file of this result set");
            fs::create_directory(old, ec);
            for (const std::string& name : replacedNames(kind)) {
                const bool inNew = std::find(names.begin(), names.end(), name) != names.end();
                // A file of the new set already in place stays.
                if (!present(outdir / name) || (inNew && !present(fresh / name))) continue;
                move(outdir / name, old / name);
            }
            for (const std::string& name : names)
                if (present(fresh / name)) move(fresh / name, outdir / name);
            fs::remove(list, ec);
        }
        fs::remove_all(fresh, ec);
        if (ec) throw Failure::inFile(fresh.string(), "cannot be removed: " + ec.message());
    }
    fs::remove_all(old, ec);
}

}  // namespace

void checkResultPaths(const std::string& outdir, const ResultSetKind& kind)
{
    for (const std::string& name : replacedNames(kind)) {
        const fs::path path = fs::path(outdir) / name;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (!fs::exists(status) || fs::is_regular_file(status) || fs::is_symlink(status)) continue;
        throw Failure::inFile(path.string(), fs::is_directory(status)
                                                 ? "is a folder where crownmap writes a file: move it away"
                                                 : "is not a regular file where crownmap writes one: move it away");
    }
}

void refuseInputAsOutput(const std::string& input, const std::string& outdir, const ResultSetKind& kind)
{
    const fs::path in = fs::absolute(input).lexically_normal();
    for (const std::string& name : replacedNames(kind)) {
        const fs::path out = fs::absolute(fs::path(outdir) / name).lexically_normal();
        std::error_code ec;
        // The same path, or the same file (device and inode) by a link.
        if (in == out || fs::equivalent(in, out, ec))
            throw Failure::inFile(input, "is the output " + out.string() +
                                             ", which this run would replace: give another output folder");
    }
}

void recoverResultSet(const std::string& outdir, const ResultSetKind& kind)
{
    const FolderLock lock(outdir);
    finishSwap(outdir, kind);
    removeAbandonedStaging(outdir, kind.staging);
}

void publishResultSet(StagedFolder& staged, const std::string& outdir, const std::vector<std::string>& names,
                      const std::function<void()>& afterMove, const ResultSetKind& kind)
{
    std::string list;
    for (const std::string& name : names) list += name + '\n';
    staged.write(SET_LIST, list);
    const FolderLock lock(outdir);
    // A swap left by a killed run, or one that failed, ends first.
    finishSwap(outdir, kind);
    checkResultPaths(outdir, kind);
    const std::string fresh = (fs::path(outdir) / (kind.swap + "-new")).string();
    if (!staged.publishAs(fresh)) throw Failure::inFile(fresh, "is in the way of the new result set");
    finishSwap(outdir, kind, afterMove);
}

}  // namespace forest::crownmap
