#include "core/coordinates.h"

#include <cstddef>

namespace forest {

void computeMapCoordinates(std::span<TMAXIMUM> tops, double PX, double LTX, double LTY)
{
    for (TMAXIMUM& m : tops) {
        // X + 0.5 and Y + 0.5 are exact in single precision for every raster
        // size, so forming them in double changes nothing.
        m.REALX = LTX + (static_cast<double>(m.X) + 0.5) * PX;
        m.REALY = LTY - (static_cast<double>(m.Y) + 0.5) * PX;
    }
}

void computeMapCoordinates(CoreData& data, double PX, double LTX, double LTY)
{
    computeMapCoordinates(std::span<TMAXIMUM>(data.LMLIST.data(), static_cast<std::size_t>(data.POCETLM)), PX, LTX, LTY);
}

}  // namespace forest
