#include "crownmap/support/scratch_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/failure.h"

namespace forest::crownmap {

namespace {

// Calls io(done, left) until `size` bytes have gone through, each call
// moving some; false with errno set when one fails or moves nothing.
template <typename Io>
bool whole(std::size_t size, int nothingMoved, Io io)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = io(done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = nothingMoved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ScratchFile::~ScratchFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::fail(const std::string& what) const
{
    throw Failure::inFile(beside_, what + " its temporary file: " + std::strerror(errno));
}

std::uint64_t ScratchFile::append(const void* bytes, std::size_t size)
{
    if (fd_ < 0) {
        std::string name = beside_ + ".scratch-XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) fail("cannot create");
        if (::unlink(name.c_str()) != 0) fail("cannot unlink");
    }
    const std::uint64_t at = size_;
    const auto* from = static_cast<const char*>(bytes);
    if (!whole(size, ENOSPC, [&](std::size_t done, std::size_t left) {
            return ::pwrite(fd_, from + done, left, static_cast<off_t>(at + done));
        }))
        fail("cannot write");
    size_ += size;
    return at;
}

void ScratchFile::read(std::uint64_t offset, void* into, std::size_t size) const
{
    auto* to = static_cast<char*>(into);
    if (!whole(size, EIO, [&](std::size_t done, std::size_t left) {
            return ::pread(fd_, to + done, left, static_cast<off_t>(offset + done));
        }))
        fail("cannot read");
}

}  // namespace forest::crownmap
