#include "crownmap/staging.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/failure.h"

namespace forest::crownmap {

namespace fs = std::filesystem;

namespace {

// The machine and the process: tasks on the nodes of a cluster share the work
// folder and may have the same process number.
std::string processName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + "-" + std::to_string(::getpid());
}

}  // namespace

StagedFolder::StagedFolder(const std::string& base)
{
    static std::atomic<unsigned> counter{0};
    static const std::string process = processName();
    std::error_code ec;
    const fs::path parent = fs::path(base).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    // A folder left by a process of the same name that was killed is never
    // taken over: the next number is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        folder_ = base + ".partial-" + process + "-" + std::to_string(++counter);
        if (fs::create_directory(folder_, ec)) return;
        if (ec) break;
    }
    folder_.clear();
    throw Failure::inFile(parent.empty() ? "." : parent.string(),
                          "the folder is not writable" + (ec ? ": " + ec.message() : std::string()));
}

StagedFolder::~StagedFolder()
{
    if (published_ || folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void StagedFolder::write(const std::string& name, std::string_view bytes) const { writeFileAtomically(file(name), bytes); }

bool StagedFolder::publishAs(const std::string& target)
{
    std::error_code ec;
    fs::rename(folder_, target, ec);
    if (!ec) {
        published_ = true;
        return true;
    }
    std::error_code ignored;
    if (fs::exists(target, ignored)) return false;
    throw Failure::inFile(target, "cannot be written: " + ec.message());
}

void StagedFolder::publishFilesInto(const std::string& target, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const fs::path to = fs::path(target) / name;
        std::error_code ec;
        fs::rename(file(name), to, ec);
        if (ec) throw Failure::inFile(to.string(), "cannot be written: " + ec.message());
    }
}

}  // namespace forest::crownmap
