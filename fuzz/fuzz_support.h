// Shared pieces of the fuzz targets: a scratch folder and the input as a file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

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

}  // namespace forest::fuzz
