#include "crownmap/support/work_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.h"
#include "core/input_file.h"

namespace forest::crownmap {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string readWorkFile(const std::string& path, std::uint64_t limit)
{
    // O_NONBLOCK: opening a FIFO without a writer returns at once.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        requireRegularFile(path);  // says what a folder or a special file is
        throw Failure::inFile(path, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw Failure::inFile(path, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        requireRegularFile(path);
        throw Failure::inFile(path, "is not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit)
        throw Failure::inFile(path, "holds " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                                        " it can have");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure::inFile(path, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace forest::crownmap
