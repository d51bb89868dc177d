#include "crownmap/support/staging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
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

const std::string& thisProcess()
{
    static const std::string process = processName();
    return process;
}

std::string hostName()
{
    const std::string& process = thisProcess();
    return process.substr(0, process.rfind('-'));
}

}  // namespace

StagedFolder::StagedFolder(const std::string& base)
{
    static std::atomic<unsigned> counter{0};
    const std::string& process = thisProcess();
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

void publishReplacing(StagedFolder& staged, const std::string& folder, const std::string& what,
                      const std::function<bool()>& complete)
{
    if (staged.publishAs(folder) || complete()) return;
    {
        const StagedFolder aside(folder + ".replaced");
        std::error_code ec;
        fs::rename(folder, aside.folder(), ec);
        const auto status = fs::symlink_status(folder);
        if (ec && fs::exists(status))
            throw Failure::inFile(folder, fs::is_directory(status)
                                              ? "holds no " + what + " of this plan and cannot be replaced: " + ec.message()
                                              : "is not a " + what + "'s folder but stands where one belongs: move it away");
    }
    if (staged.publishAs(folder) || complete()) return;
    throw Failure::inFile(folder, "cannot be replaced by the new " + what + ": something other than a " + what +
                                      " of this plan keeps appearing there (another plan's runs at work in this folder?)");
}

void removeAbandonedStaging(const std::string& folder, const std::vector<std::string>& bases)
{
    std::vector<std::string> prefixes;
    for (const std::string& base : bases) prefixes.push_back(base + ".partial-" + hostName() + "-");
    std::error_code ec;
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto prefix = std::find_if(prefixes.begin(), prefixes.end(),
                                         [&name](const std::string& p) { return name.starts_with(p); });
        if (prefix == prefixes.end()) continue;
        // "<pid>-<n>" after the prefix.
        const std::string rest = name.substr(prefix->size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 ||
            rest.find_first_not_of("0123456789") != dash || rest.find_first_not_of("0123456789", dash + 1) != std::string::npos)
            continue;
        const long pid = std::stol(rest.substr(0, dash));
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        abandoned.push_back(it->path());
    }
    for (const fs::path& path : abandoned) fs::remove_all(path, ec);
}

}  // namespace forest::crownmap
