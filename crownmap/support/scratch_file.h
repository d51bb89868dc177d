// A temporary file beside an output, for data that would not fit in memory
// (sorted runs, rows waiting for their turn to be written). It is unlinked as
// soon as it is created: nothing is left of it when its owner ends, fails or
// is killed. A failure names the output it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace forest::crownmap {

class ScratchFile {
public:
    // Nothing is created before the first append.
    explicit ScratchFile(std::string beside) : beside_(std::move(beside)) {}
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Appends the bytes; returns their offset.
    std::uint64_t append(const void* bytes, std::size_t size);
    // Reads `size` bytes written before at `offset`.
    void read(std::uint64_t offset, void* into, std::size_t size) const;

private:
    [[noreturn]] void fail(const std::string& what) const;
    std::string beside_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace forest::crownmap
