#include "core/raster_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/input_file.h"
#include "core/messages.h"

namespace forest {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Failure tooShort(const std::string& path, std::size_t found, std::int32_t nx, std::int32_t ny, std::size_t needed)
{
    return Failure::inFile(path, format(translate("forest", "the raster file holds %1 cells, but %2 x %3 = %4 cells are needed"),
                                        {std::to_string(found), std::to_string(nx), std::to_string(ny), std::to_string(needed)}));
}

}  // namespace

Raster readRasterFile(const std::string& path, std::int32_t nx, std::int32_t ny)
{
    requireRegularFile(path);
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Failure::inFile(path, format(translate("forest", "cannot open the raster file (%1)"), {std::strerror(errno)}));
    const std::size_t needed = static_cast<std::size_t>(nx < 0 ? 0 : nx) * static_cast<std::size_t>(ny < 0 ? 0 : ny);
    // A file too short for the raster fails before the raster is allocated.
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long bytes = std::ftell(file.get());
        const std::size_t cells = bytes < 0 ? needed : static_cast<std::size_t>(bytes) / sizeof(float);
        if (cells < needed) throw tooShort(path, cells, nx, ny, needed);
        std::rewind(file.get());
    }
    Raster raster(needed);
    // Cells are little-endian IEEE singles, the machine's own layout.
    const std::size_t found = needed == 0 ? 0 : std::fread(raster.data(), sizeof(float), needed, file.get());
    if (found < needed) {
        if (std::ferror(file.get())) throw Failure::inFile(path, translate("forest", "read error in the raster file"));
        throw tooShort(path, found, nx, ny, needed);
    }
    return raster;
}

void writeRasterFile(const std::string& path, const Raster& raster)
{
    AtomicFile file(path);
    file.write(raster.data(), raster.size() * sizeof(float));
    file.commit();
}

}  // namespace forest
