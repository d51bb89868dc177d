// Map coordinates of the maxima: the centre of each top's cell.
#pragma once

#include <span>

#include "core/data.h"

namespace forest {

// For every top, in double precision:
//   REALX = LTX + (X + 0.5) * PX      (east grows with the column)
//   REALY = LTY - (Y + 0.5) * PX      (north falls with the row)
// LTX, LTY: the outer corner of cell (0, 0); PX: the pixel size in metres.
void computeMapCoordinates(std::span<TMAXIMUM> tops, double PX, double LTX, double LTY);
// The same for entries 0..POCETLM-1 of the maxima list.
void computeMapCoordinates(CoreData& data, double PX, double LTX, double LTY);

}  // namespace forest
