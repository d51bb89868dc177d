#include "treespot/steps.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include "core/failure.h"
#include "core/messages.h"
#include "frame/maxima.h"
#include "core/textio.h"

namespace forest::treespot {

void detectLocalMaxima(TreespotData& data, double heightLimit)
{
    if (!data.sourceMatches() || !data.filteredMatches()) {
        throw Failure(format(translate("forest", "The maxima need a loaded and filtered raster of %1 x %2 cells; load the "
                                                 "raster and run \"Filtrovat\" first."),
                             {std::to_string(data.NX), std::to_string(data.NY)}));
    }
    const float limit = static_cast<float>(heightLimit);
    const MaximaScan scan = scanLocalMaxima(data.OBR2.data(), data.NX, data.NY, limit, MAXIMA_CAPACITY);
    if (scan.overCapacity) {
        throw Failure(format(translate("forest", "More than %1 local maxima reach the height limit of %2 m; raise the "
                                                 "height limit or split the raster."),
                             {std::to_string(MAXIMA_CAPACITY), formatGeneral(heightLimit)}));
    }

    const int count = static_cast<int>(scan.cells.size());
    for (int i = 0; i < count; ++i) {
        const TIMBOD& p = scan.cells[static_cast<std::size_t>(i)];
        const std::size_t index =
            static_cast<std::size_t>(p.Y) * static_cast<std::size_t>(data.NX) + static_cast<std::size_t>(p.X);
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

CleanupResult computeCleanup(const TreespotData& data, const CleanupWeights& weights, double pixelSize)
{
    if (!data.filteredMatches()) {
        throw Failure(format(translate("forest", "The cleanup needs a filtered raster of %1 x %2 cells; run \"Filtrovat\" "
                                                 "and \"Maxima 3x3\" first."),
                             {std::to_string(data.NX), std::to_string(data.NY)}));
    }
    const int count = data.POCETLM;
    for (int i = 0; i < count; ++i) {
        const TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        if (m.X < 0 || m.X >= data.NX || m.Y < 0 || m.Y >= data.NY) {
            throw Failure(format(translate("forest", "The maximum at column %1, row %2 lies outside the raster of %3 x %4 "
                                                     "cells; run \"Maxima 3x3\" again."),
                                 {std::to_string(m.X), std::to_string(m.Y), std::to_string(data.NX),
                                  std::to_string(data.NY)}));
        }
    }
    return forest::computeCleanup(data.OBR2, data.NX, data.NY,
                                  std::span<const TMAXIMUM>(data.LMLIST.data(), static_cast<std::size_t>(count)),
                                  weights, pixelSize);
}

void applyCleanup(TreespotData& data, const CleanupResult& result)
{
    std::copy(result.survivors.begin(), result.survivors.end(), data.LMLIST.begin());
    data.POCETLM = static_cast<std::int32_t>(result.survivors.size());
    if (result.windowBuilt) data.OKOLOLM = result.lastWindow;
}

}  // namespace forest::treespot
