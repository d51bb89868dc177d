// Outputs that belong together are staged in a folder of this process's own
// and published at once: a reader sees the old outputs or the new ones, never
// a mix, and a task run twice (a requeued cluster job) never writes into the
// other's files.
//
// The folder is named "<base>.partial-<process>-<n>" after a base name the
// caller gives in the folder where it belongs;
// files crownmap writes itself go into it through core's AtomicFile (every
// write checked, the data synced), files GDAL writes are closed checked
// (closeWritten). A failure, or a run that ends without publishing, removes
// the folder with all it holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace forest::crownmap {

class StagedFolder {
public:
    // Creates the folder "<base>.partial-...", and the folders above it;
    // throws Failure naming the parent of `base` when it cannot.
    explicit StagedFolder(const std::string& base);
    // Removes the folder and everything in it unless it was published.
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    const std::string& folder() const { return folder_; }
    // The path of a file of the folder.
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    // A file of the folder, written whole through AtomicFile.
    void write(const std::string& name, std::string_view bytes) const;

    // The folder becomes the folder `target` in one rename; false, and
    // nothing changed, when `target` exists and is not empty.
    bool publishAs(const std::string& target);

private:
    std::string folder_;
    bool published_ = false;
};

// Publishes `staged` as `folder`, a folder of partial results of one kind
// (`what`: "tile", "merge part"). A copy published meanwhile by another
// runner of the same task wins when complete() says it is whole (the copies
// are the same); anything else there (another plan's, a damaged one) is moved
// aside in one rename and removed there, so that a copy another runner
// publishes meanwhile is never taken apart file by file. Throws Failure
// naming `folder` when it cannot be replaced.
void publishReplacing(StagedFolder& staged, const std::string& folder, const std::string& what,
                      const std::function<bool()>& complete);

// Removes the folders "<base>.partial-..." in `folder`, for each of the
// bases, of processes of this machine that are no longer running (killed
// while they staged); those of other machines, and of processes still at
// work, stay.
void removeAbandonedStaging(const std::string& folder, const std::vector<std::string>& bases);

}  // namespace forest::crownmap
