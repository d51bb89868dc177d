// treespot's steps on its process-wide data: the detection and the cleanup of
// the maxima list, each forwarding to the shared algorithm in core/.
#pragma once

#include "core/cleanup.h"
#include "core/coordinates.h"
#include "core/detection.h"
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

// The cleanup of LMLIST[0..POCETLM-1] without touching the data. Fails when
// OBR2 does not hold NX * NY cells, when a listed top lies outside the raster,
// or when a top is processed with a pixel size that is not greater than 0.
CleanupResult computeCleanup(const TreespotData& data, const CleanupWeights& weights, double pixelSize);
// Puts the survivors into the list and the last window into OKOLOLM.
void applyCleanup(TreespotData& data, const CleanupResult& result);

}  // namespace forest::treespot
