#include "core/atomic_file.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "core/failure.h"
#include "core/messages.h"

namespace forest {

namespace fs = std::filesystem;

namespace {

int processId()
{
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// Data of the file on the disk, not only in the system's cache. Devices and
// pipes written in place cannot be synced; that is no failure.
int syncFile(std::FILE* file)
{
#ifdef _WIN32
    return _commit(_fileno(file)) == 0 ? 0 : errno;
#else
    if (::fsync(fileno(file)) == 0) return 0;
    return errno == EINVAL || errno == ENOTSUP || errno == EROFS ? 0 : errno;
#endif
}

// The rename itself on the disk (POSIX keeps it in the folder's entry).
void syncFolder(const fs::path& folder)
{
#ifndef _WIN32
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

bool processAlive(long pid)
{
#ifdef _WIN32
    (void)pid;
    return true;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// The process of a temporary file "<name>.partial-PID-N" of the target
// `name`, or 0 when `file` is no such name.
long writerOf(const std::string& file, const std::string& name)
{
    const std::string prefix = name + ".partial-";
    if (file.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = file.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 9 &&
               std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    };
    if (dash == std::string::npos || !digits(std::string_view(rest).substr(0, dash)) ||
        !digits(std::string_view(rest).substr(dash + 1)))
        return 0;
    return std::stol(rest.substr(0, dash));
}

// The temporary files of `finalPath` whose writers were killed.
void removeAbandoned(const fs::path& finalPath)
{
    const std::string name = finalPath.filename().string();
    const fs::path folder = finalPath.parent_path().empty() ? fs::path(".") : finalPath.parent_path();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const long pid = writerOf(it->path().filename().string(), name);
        std::error_code ignored;
        if (pid > 0 && !processAlive(pid) && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
}

std::string temporaryName(const fs::path& finalPath)
{
    static std::atomic<unsigned> counter{0};
    return finalPath.string() + ".partial-" + std::to_string(processId()) + "-" + std::to_string(++counter);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& target) : target_(target), finalPath_(target)
{
    std::error_code error;
    if (fs::is_symlink(target, error)) finalPath_ = fs::weakly_canonical(target, error).string();
    if (error) finalPath_ = target;
    const fs::file_status status = fs::status(finalPath_, error);
    if (fs::is_directory(status)) throw Failure::inFile(target_, translate("forest", "cannot write the file: this is a folder"));
    const bool replaceable = !fs::exists(status) || fs::is_regular_file(status);
    if (replaceable) {
        removeAbandoned(finalPath_);
        tempPath_ = temporaryName(finalPath_);
        // "x": never open a file someone else placed under the temporary name.
        file_ = std::fopen(tempPath_.c_str(), "wbx");
    } else {
        file_ = std::fopen(finalPath_.c_str(), "wb");
    }
    if (!file_) {
        const int openError = errno;
        tempPath_.clear();
        fail("create", openError);
    }
    // A replaced file keeps its permissions.
    if (replaceable && fs::exists(status)) fs::permissions(tempPath_, status.permissions(), error);
}

AtomicFile::~AtomicFile()
{
    if (!committed_) discard();
}

void AtomicFile::discard()
{
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!tempPath_.empty()) {
        std::error_code ignored;
        fs::remove(tempPath_, ignored);
    }
}

void AtomicFile::fail(const char* doing, int error)
{
    discard();
    committed_ = true;  // nothing left to remove
    if (error == ENOSPC) throw Failure::inFile(target_, translate("forest", "disk full while writing the file"));
#ifdef EDQUOT
    if (error == EDQUOT) throw Failure::inFile(target_, translate("forest", "disk quota exceeded while writing the file"));
#endif
    const std::string reason = error != 0 ? std::strerror(error) : translate("forest", "unknown error");
    const std::string_view what = doing;
    throw Failure::inFile(target_, format(what == "create"  ? translate("forest", "cannot create the file (%1)")
                                          : what == "write" ? translate("forest", "cannot write the file (%1)")
                                          : what == "close" ? translate("forest", "cannot close the file (%1)")
                                                            : translate("forest", "cannot replace the file (%1)"),
                                          {reason}));
}

void AtomicFile::write(const void* bytes, std::size_t count)
{
    if (finished_) throw Failure::inFile(target_, translate("forest", "written after it was finished"));
    if (count == 0) return;
    errno = 0;
    if (std::fwrite(bytes, 1, count, file_) != count) fail("write", errno);
}

void AtomicFile::finish()
{
    if (finished_) return;
    errno = 0;
    if (std::fflush(file_) != 0) fail("write", errno);
    if (const int error = syncFile(file_); error != 0) fail("write", error);
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) fail("close", errno);
    finished_ = true;
}

void AtomicFile::commit()
{
    finish();
    if (!tempPath_.empty()) {
        std::error_code error;
        fs::rename(tempPath_, finalPath_, error);
        if (error) fail("replace", error.value());
        syncFolder(fs::path(finalPath_).parent_path());
    }
    committed_ = true;
}

void AtomicFile::withdrawOlder()
{
    if (tempPath_.empty()) return;  // written in place: there is no older file
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(finalPath_, error))) return;
    fs::remove(finalPath_, error);
    if (error) fail("replace", error.value());
    syncFolder(fs::path(finalPath_).parent_path());
}

void writeFileAtomically(const std::string& target, std::string_view bytes)
{
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

}  // namespace forest
