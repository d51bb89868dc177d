// Local maxima of the filtered raster: the candidate tree tops.
#pragma once

#include "treespot/app.h"

namespace forest::treespot {

// Rebuilds the maxima list from OBR2: every cell of columns 2..NX-3 and rows
// 2..NY-3 that is not lower than the height limit (narrowed to single) and
// strictly higher than its eight neighbours, in column-then-row order, then
// sorted with QUICKMAXSORT. REALH comes from OBR1, FLTH from OBR2, REALX and
// REALY are 0. Sets MINIMALNIVYSKA.
//
// Fails, changing nothing, when OBR1 or OBR2 does not hold NX * NY cells, when
// a value that is not a number takes part in a comparison, or when more than
// MAXIMA_CAPACITY cells qualify.
void detectLocalMaxima(TreespotData& data, double heightLimit);

}  // namespace forest::treespot
