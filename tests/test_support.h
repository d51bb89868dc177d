// Small helpers shared by the tests: temporary folders, generated rasters,
// files written from literal text.
#pragma once

#include <cmath>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "core/data.h"

namespace forest::testutil {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        static int counter = 0;
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("forest-test-" + std::to_string(rd()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A rolling canopy-like surface with noise and, optionally, plateaus of
// repeated values, so that ties occur.
inline Raster generatedRaster(int nx, int ny, std::uint32_t seed, bool plateaus = false)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    Raster r(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    const float fx = 0.3f + 0.1f * static_cast<float>(seed % 7);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            float h = 15.0f + 8.0f * std::sin(fx * static_cast<float>(x)) * std::cos(0.37f * static_cast<float>(y)) + noise(rng);
            if (plateaus) h = std::floor(h);
            r[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] = h;
        }
    return r;
}

}  // namespace forest::testutil

namespace forest::testutil {

// Switches the C library to the settings of a language (the locale NAME.UTF-8)
// for one scope, with the locale built into a private folder named by
// LOCPATH, so that nothing on the machine changes. Under ctest the fixture
// test_locales has built it already into the folder FOREST_TEST_LOCALES names
// (tests/test_locales.cmake); run alone, a test builds it into a shared folder
// under the temporary folder. Either way a locale is built in a folder of its
// own and renamed into place, so that a test sees no locale or a whole one,
// never one that localedef is still writing. available() is false when it
// cannot be built, and tests then skip; with FOREST_REQUIRE_LOCALES=1 (as in
// CI) the constructor throws instead, which fails the test.
class TestLocale {
public:
    explicit TestLocale(const std::string& name)
    {
        const char* given = std::getenv("FOREST_TEST_LOCALES");
        const std::string folder = given && *given ? std::string(given)
                                                   : (std::filesystem::temp_directory_path() / "forest-test-locales").string();
        ok_ = build(folder, name);
        if (ok_) {
            ::setenv("LOCPATH", folder.c_str(), 1);
            ok_ = std::setlocale(LC_ALL, (name + ".UTF-8").c_str()) != nullptr;
        }
        const char* required = std::getenv("FOREST_REQUIRE_LOCALES");
        if (!ok_ && required && std::string(required) == "1") {
            ::unsetenv("LOCPATH");
            throw std::runtime_error("the locale " + name + ".UTF-8 cannot be built into " + folder +
                                     " (localedef of the package locales) and FOREST_REQUIRE_LOCALES=1 requires it");
        }
    }
    ~TestLocale()
    {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    TestLocale(const TestLocale&) = delete;
    TestLocale& operator=(const TestLocale&) = delete;
    bool available() const { return ok_; }

private:
    static bool build(const std::string& folder, const std::string& name)
    {
        namespace fs = std::filesystem;
        const fs::path target = fs::path(folder) / (name + ".UTF-8");
        std::error_code error;
        if (fs::exists(target, error)) return true;
        fs::create_directories(folder, error);
        std::string work = (fs::path(folder) / ("." + name + ".UTF-8.XXXXXX")).string();
        if (::mkdtemp(work.data()) == nullptr) return false;
        const std::string command = "localedef -i " + name + " -f UTF-8 '" + work + "' >/dev/null 2>&1";
        // localedef warns with a non-zero status on some sources and still writes the locale.
        const bool built = (std::system(command.c_str()) == 0 || fs::exists(fs::path(work) / "LC_NUMERIC", error));
        // The first whole copy wins; a later one finds the name taken and is dropped.
        if (built) fs::rename(work, target, error);
        fs::remove_all(work, error);
        return fs::exists(target, error);
    }
    bool ok_ = false;
};

// Czech settings: the decimal comma.
class CzechLocale : public TestLocale {
public:
    CzechLocale() : TestLocale("cs_CZ") {}
};

}  // namespace forest::testutil
