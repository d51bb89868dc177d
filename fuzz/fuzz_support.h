// Shared pieces of the fuzz targets: a scratch folder and the input as a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/failure.h"

namespace forest::fuzz {

// A scratch folder of this process in the working folder, made once.
inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        auto p = std::filesystem::current_path() / ("scratch-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

inline std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::string path = (scratch() / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// Ends the run with a report the fuzzer keeps as a crash.
[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The file `name` of `folder` replaced by the input after its first byte
// while `read` runs, then put back from the copy in `kept`. A Failure of
// `read`, a clear refusal naming the file, is the answer to a damaged file.
template <typename Read>
void withFileReplaced(const std::string& folder, const std::string& kept, const std::string& name, const std::uint8_t* data,
                      std::size_t size, Read read)
{
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                  static_cast<std::streamsize>(size - 1));
    try {
        read();
    } catch (const forest::Failure&) {
    }
    std::filesystem::copy_file(kept + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace forest::fuzz

#include "core/raster_io.h"

namespace forest::fuzz {

// A 16 x 16 canopy with three crowns in the working folder ("r.bin"), and a
// maxima file of their tops ("m.txt"), for the batch targets' control files.
inline bool writeTinyInputs()
{
    forest::Raster r(16 * 16);
    const int tops[3][2] = {{4, 4}, {11, 5}, {7, 11}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            float h = 1.0f;
            for (const auto& t : tops) {
                const float d = static_cast<float>((x - t[0]) * (x - t[0]) + (y - t[1]) * (y - t[1]));
                h = std::max(h, 20.0f - d);
            }
            r[static_cast<std::size_t>(y * 16 + x)] = h;
        }
    forest::writeRasterFile("r.bin", r);
    std::ofstream("m.txt", std::ios::binary) << "img x\timg y\treal x\treal y\treal h\tflt h\r\n"
                                                "4\t4\t0\t0\t20\t20\r\n11\t5\t0\t0\t20\t20\r\n7\t11\t0\t0\t20\t20\r\n";
    return true;
}

}  // namespace forest::fuzz
