#include "treespot/detection.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/maxima.h"
#include "core/failure.h"
#include "core/textio.h"

namespace forest::treespot {

namespace {

[[noreturn]] void failNotANumberAt(std::int32_t x, std::int32_t y)
{
    throw Failure("The filtered raster holds a value that is not a number at column " + std::to_string(x) +
                  ", row " + std::to_string(y) + "; the maxima cannot be compared with it.");
}

// The neighbours in their fixed order, stopping at the first that is not lower:
// S, SE, E, NE, N, NW, W, SW.
constexpr std::int32_t NEIGHBOUR_DX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr std::int32_t NEIGHBOUR_DY[8] = {1, 1, 0, -1, -1, -1, 0, 1};

bool isLocalMaximum(const Raster& raster, std::int32_t nx, std::int32_t x, std::int32_t y, float limit)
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

}  // namespace

void detectLocalMaxima(TreespotData& data, double heightLimit)
{
    if (!data.sourceMatches() || !data.filteredMatches()) {
        throw Failure("The maxima need a loaded and filtered raster of " + std::to_string(data.NX) + " x " +
                      std::to_string(data.NY) + " cells; load the raster and run \"Filtrovat\" first.");
    }
    const float limit = static_cast<float>(heightLimit);
    const std::int32_t nx = data.NX;
    const std::int32_t ny = data.NY;

    // The maxima are listed in column order (columns outer, rows inner). Scanning row
    // by row is far kinder to the cache; the candidates are put back into column
    // order afterwards (a counting sort by column keeps the rows ascending), which
    // gives the same list. Each cell's test reads only its own 3 x 3 block, so the
    // comparisons that are made (and a NaN that reaches one) do not depend on the
    // scan order.
    std::vector<TIMBOD> found;  // row order while scanning
    for (std::int32_t y = 2; y <= ny - 3; ++y) {
        for (std::int32_t x = 2; x <= nx - 3; ++x) {
            if (!isLocalMaximum(data.OBR2, nx, x, y, limit)) continue;
            if (static_cast<int>(found.size()) == MAXIMA_CAPACITY) {
                throw Failure("More than " + std::to_string(MAXIMA_CAPACITY) +
                              " local maxima reach the height limit of " + formatGeneral(heightLimit) +
                              " m; raise the height limit or split the raster.");
            }
            found.push_back(TIMBOD{x, y});
        }
    }

    // Column order, rows ascending within a column.
    std::vector<std::int32_t> columnStart(static_cast<std::size_t>(nx) + 1, 0);
    for (const TIMBOD& p : found) ++columnStart[static_cast<std::size_t>(p.X) + 1];
    for (std::size_t i = 1; i < columnStart.size(); ++i) columnStart[i] += columnStart[i - 1];
    std::vector<TIMBOD> ordered(found.size());
    for (const TIMBOD& p : found) ordered[static_cast<std::size_t>(columnStart[static_cast<std::size_t>(p.X)]++)] = p;

    const int count = static_cast<int>(ordered.size());
    for (int i = 0; i < count; ++i) {
        const TIMBOD& p = ordered[static_cast<std::size_t>(i)];
        const std::size_t index = static_cast<std::size_t>(p.Y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(p.X);
        TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        m.X = p.X;
        m.Y = p.Y;
        m.REALX = 0.0;
        m.REALY = 0.0;
        m.REALH = data.OBR1[index];
        m.FLTH = data.OBR2[index];
    }
    data.POCETLM = count;
    data.MINIMALNIVYSKA = limit;
    if (count > 0) QUICKMAXSORT(data.LMLIST.data(), 0, count - 1);
}

}  // namespace forest::treespot
