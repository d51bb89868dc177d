// Map coordinates of the maxima: the centre of each top's cell.
#pragma once

#include "core/data.h"

namespace forest::treespot {

// For entries 0..POCETLM-1, in double precision:
//   REALX = LTX + (X + 0.5) * PX      (east grows with the column)
//   REALY = LTY - (Y + 0.5) * PX      (north falls with the row)
// LTX, LTY: the outer corner of cell (0, 0); PX: the pixel size in metres.
void computeMapCoordinates(CoreData& data, double PX, double LTX, double LTY);

}  // namespace forest::treespot
