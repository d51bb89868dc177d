// Helpers of the treespot tests: rasters from literal cells, the list as a
// vector, bitwise list comparison and the real rasters of the shared data.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/raster_io.h"
#include "treespot/app.h"

namespace forest::treespot::testkit {

struct Cell {
    int x;
    int y;
    float value;
};

// A raster of nx x ny cells of one value with a few cells set.
inline Raster rasterWith(int nx, int ny, float base, const std::vector<Cell>& cells)
{
    Raster r(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), base);
    for (const Cell& c : cells) r[static_cast<std::size_t>(c.y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(c.x)] = c.value;
    return r;
}

// Data with OBR2 as given and OBR1 = OBR2 + 100, so that REALH shows where it
// came from.
inline TreespotData dataWith(int nx, int ny, const Raster& obr2)
{
    TreespotData d;
    d.NX = nx;
    d.NY = ny;
    d.OBR2 = obr2;
    d.OBR1 = obr2;
    for (float& v : d.OBR1) v += 100.0f;
    return d;
}

inline std::vector<TMAXIMUM> listOf(const CoreData& d)
{
    return {d.LMLIST.begin(), d.LMLIST.begin() + d.POCETLM};
}

inline void putList(CoreData& d, const std::vector<TMAXIMUM>& list)
{
    std::copy(list.begin(), list.end(), d.LMLIST.begin());
    d.POCETLM = static_cast<std::int32_t>(list.size());
}

inline TMAXIMUM top(int x, int y, float flth)
{
    TMAXIMUM m;
    m.X = x;
    m.Y = y;
    m.FLTH = flth;
    return m;
}

// Every field compared bit for bit; the first difference is reported.
inline ::testing::AssertionResult sameList(const std::vector<TMAXIMUM>& actual, const std::vector<TMAXIMUM>& expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " entries, expected " << expected.size();
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const TMAXIMUM& a = actual[i];
        const TMAXIMUM& e = expected[i];
        if (a.X != e.X || a.Y != e.Y || std::bit_cast<std::uint32_t>(a.FLTH) != std::bit_cast<std::uint32_t>(e.FLTH) ||
            std::bit_cast<std::uint32_t>(a.REALH) != std::bit_cast<std::uint32_t>(e.REALH) ||
            std::bit_cast<std::uint64_t>(a.REALX) != std::bit_cast<std::uint64_t>(e.REALX) ||
            std::bit_cast<std::uint64_t>(a.REALY) != std::bit_cast<std::uint64_t>(e.REALY)) {
            return ::testing::AssertionFailure() << "entry " << i << ": (" << a.X << ", " << a.Y << ", " << a.FLTH
                                                 << ") expected (" << e.X << ", " << e.Y << ", " << e.FLTH << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

struct SharedRaster {
    const char* folder;
    int nx;
    int ny;
    float pixelSize;
};

// The canopy height models of the shared data (no-data as 0 where the folder
// has such a file).
inline const std::vector<SharedRaster>& sharedRasters()
{
    static const std::vector<SharedRaster> all = {
        {"pycrown_nz", 278, 195, 1.0f},
        {"kootenay", 287, 218, 0.5f},
        {"quesnel", 746, 658, 2.0f},
        {"harvard_gliht", 1836, 2000, 1.0f},
    };
    return all;
}

// The raster file of a shared raster, or "" when the data is absent.
inline std::string sharedRasterFile(const SharedRaster& r)
{
    const std::filesystem::path folder = std::filesystem::path(FOREST_SHARED_DATA) / r.folder;
    for (const char* name : {"chm_nodata0.bin", "chm.bin"}) {
        if (std::filesystem::exists(folder / name)) return (folder / name).string();
    }
    return {};
}

}  // namespace forest::treespot::testkit
