// Result files written whole or not at all.
//
// The bytes go to a temporary file in the target's folder; every write, the
// flush and the close are checked and the data is synced to the disk; only
// then is the temporary file renamed over the target. A failure at any point
// (a full disk, a lost device) removes the temporary file and leaves an older
// file under the target's name exactly as it was; a run killed meanwhile
// leaves at most a stray "NAME.partial-…" file, never a truncated result under
// its real name.
//
// Files that belong together (an ENVI pair) are each written to their
// temporary file first and renamed only when all are complete, in the order
// their commit() is called; the file that describes the others (a header) is
// withdrawn before the first rename and renamed last, so that it never
// describes a file it was not written with.
//
// Creating a temporary file removes those of the same target that writers
// since killed left behind: "NAME.partial-PID-N" whose PID is no live process
// on this host (files of live writers, concurrent ones included, stay).
//
// A target that exists and is no regular file (a device such as /dev/null or
// /dev/full, a FIFO) is written in place, since it cannot be replaced; a
// target that is a folder fails. A symbolic link is followed, so that the
// link stays and the file it names is replaced.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace forest {

class AtomicFile {
public:
    // Creates the temporary file; throws Failure naming the target.
    explicit AtomicFile(const std::string& target);
    // Removes the temporary file unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Throws Failure ("disk full while writing …") when the bytes cannot be written.
    void write(const void* bytes, std::size_t count);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Flushes, syncs and closes the temporary file; throws Failure on any error.
    void finish();
    // finish() if not yet done, then renames the temporary file over the target.
    void commit();
    // Removes the older file under the target's name (a regular file only),
    // before the files it describes are replaced; commit() later puts the new
    // one in its place. Throws Failure when it cannot be removed.
    void withdrawOlder();

    const std::string& target() const { return target_; }

private:
    [[noreturn]] void fail(const char* doing, int error);
    void discard();

    std::string target_;     // as the caller named it, for messages
    std::string finalPath_;  // the file to replace (a symbolic link followed)
    std::string tempPath_;   // empty when written in place
    std::FILE* file_ = nullptr;
    bool finished_ = false;
    bool committed_ = false;
};

// The whole file at once.
void writeFileAtomically(const std::string& target, std::string_view bytes);

}  // namespace forest
