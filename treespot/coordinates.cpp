#include "treespot/coordinates.h"

#include <cstddef>

namespace forest::treespot {

void computeMapCoordinates(CoreData& data, double PX, double LTX, double LTY)
{
    for (int i = 0; i < data.POCETLM; ++i) {
        TMAXIMUM& m = data.LMLIST[static_cast<std::size_t>(i)];
        // X + 0.5 and Y + 0.5 are exact in single precision for every raster
        // size, so forming them in double changes nothing.
        m.REALX = LTX + (static_cast<double>(m.X) + 0.5) * PX;
        m.REALY = LTY - (static_cast<double>(m.Y) + 0.5) * PX;
    }
}

}  // namespace forest::treespot
