#include "core/detection.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/messages.h"

namespace forest {

namespace {

[[noreturn]] void failNotANumberAt(std::int32_t x, std::int32_t y)
{
    throw Failure(format(translate("forest", "The filtered raster holds a value that is not a number at column %1, row "
                                            "%2; the maxima cannot be compared with it."),
                         {std::to_string(x), std::to_string(y)}));
}

// The neighbours in their fixed order, stopping at the first that is not lower:
// S, SE, E, NE, N, NW, W, SW.
constexpr std::int32_t NEIGHBOUR_DX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr std::int32_t NEIGHBOUR_DY[8] = {1, 1, 0, -1, -1, -1, 0, 1};

bool anyNotANumber(const float* raster, std::int32_t nx, std::int32_t ny)
{
    const std::size_t n = static_cast<std::size_t>(nx > 0 ? nx : 0) * static_cast<std::size_t>(ny > 0 ? ny : 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= raster[i] != raster[i];
    return any;
}

// isLocalMaximum of the cells 2..nx - 3 of a row, none of the three rows
// holding a not-a-number: 1 in `maximum` for a maximum.
void markRowMaxima(const float* up, const float* mid, const float* down, std::int32_t nx, float limit,
                   std::uint8_t* maximum)
{
    for (std::int32_t x = 2; x <= nx - 3; ++x) {
        const float c = mid[x];
        const bool above = (up[x - 1] < c) & (up[x] < c) & (up[x + 1] < c);
        const bool beside = (mid[x - 1] < c) & (mid[x + 1] < c);
        const bool below = (down[x - 1] < c) & (down[x] < c) & (down[x + 1] < c);
        maximum[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((c >= limit) & above & beside & below);
    }
}

}  // namespace

bool isLocalMaximum(const float* raster, std::int32_t nx, std::int32_t x, std::int32_t y, float limit)
{
    const auto at = [&](std::int32_t cx, std::int32_t cy) {
        return raster[static_cast<std::size_t>(cy) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(cx)];
    };
    const float c = at(x, y);
    if (std::isnan(c)) failNotANumberAt(x, y);
    if (!(c >= limit)) return false;
    for (int k = 0; k < 8; ++k) {
        const float n = at(x + NEIGHBOUR_DX[k], y + NEIGHBOUR_DY[k]);
        if (std::isnan(n)) failNotANumberAt(x + NEIGHBOUR_DX[k], y + NEIGHBOUR_DY[k]);
        if (!(n < c)) return false;
    }
    return true;
}

MaximaScan scanLocalMaxima(const float* filtered, std::int32_t nx, std::int32_t ny, float limit, std::size_t capacity)
{
    MaximaScan scan;
    // The maxima are listed in column order (columns outer, rows inner). Scanning row
    // by row is far kinder to the cache; the candidates are put back into column
    // order afterwards (a counting sort by column keeps the rows ascending), which
    // gives the same list. Each cell's test reads only its own 3 x 3 block, so the
    // comparisons that are made (and a NaN that reaches one) do not depend on the
    // scan order.
    std::vector<TIMBOD> found;  // row order while scanning
    const auto add = [&](std::int32_t x, std::int32_t y) {
        if (found.size() == capacity) return false;
        found.push_back(TIMBOD{x, y});
        return true;
    };
    if (!anyNotANumber(filtered, nx, ny)) {
        // Without a not-a-number every test runs to its end alike: a row's
        // tests are made side by side, without a branch, then read.
        std::vector<std::uint8_t> maximum(static_cast<std::size_t>(nx > 0 ? nx : 0));
        for (std::int32_t y = 2; y <= ny - 3; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx);
            markRowMaxima(filtered + row - static_cast<std::size_t>(nx), filtered + row,
                          filtered + row + static_cast<std::size_t>(nx), nx, limit, maximum.data());
            for (std::int32_t x = 2; x <= nx - 3; ++x) {
                if (!maximum[static_cast<std::size_t>(x)]) continue;
                if (!add(x, y)) {
                    scan.overCapacity = true;
                    return scan;
                }
            }
        }
    } else {
        for (std::int32_t y = 2; y <= ny - 3; ++y) {
            for (std::int32_t x = 2; x <= nx - 3; ++x) {
                if (!isLocalMaximum(filtered, nx, x, y, limit)) continue;
                if (!add(x, y)) {
                    scan.overCapacity = true;
                    return scan;
                }
            }
        }
    }

    // Column order, rows ascending within a column.
    std::vector<std::int32_t> columnStart(static_cast<std::size_t>(nx > 0 ? nx : 0) + 1, 0);
    for (const TIMBOD& p : found) ++columnStart[static_cast<std::size_t>(p.X) + 1];
    for (std::size_t i = 1; i < columnStart.size(); ++i) columnStart[i] += columnStart[i - 1];
    scan.cells.resize(found.size());
    for (const TIMBOD& p : found) scan.cells[static_cast<std::size_t>(columnStart[static_cast<std::size_t>(p.X)]++)] = p;
    return scan;
}

}  // namespace forest
