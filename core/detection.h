// Local maxima of the filtered raster: the candidate tree tops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/types.h"

namespace forest {

struct MaximaScan {
    std::vector<TIMBOD> cells;  // column order, rows ascending within a column
    bool overCapacity = false;  // more than `capacity` cells qualified; cells is then incomplete
};

// Every cell of columns 2..nx-3 and rows 2..ny-3 of `filtered` (nx * ny cells,
// row-major) that is not lower than `limit` and strictly higher than its eight
// neighbours. The scan stops as soon as more than `capacity` cells qualify.
// Fails when a value that is not a number takes part in a comparison.
MaximaScan scanLocalMaxima(const float* filtered, std::int32_t nx, std::int32_t ny, float limit,
                           std::size_t capacity = std::numeric_limits<std::size_t>::max());

// The same test for one cell (its 3 x 3 block must lie inside the raster).
bool isLocalMaximum(const float* filtered, std::int32_t nx, std::int32_t x, std::int32_t y, float limit);

// The tops of crownmap, up to the raster's edge and on flat crowns.
//
// A plateau is a largest 8-connected set of cells of one value; it is a top
// when its value is not lower than `limit` and every cell next to it is lower.
// Cells outside the raster count as no-data, that is ground (height 0), so a
// cone whose apex lies in the first or last column or row is a top. A top's
// cell is the plateau's cell nearest the plateau's centroid (the mean of its
// cells' columns and rows, measured exactly), equal distances to the lowest
// row, then the lowest column; a top of one cell is that cell.
//
// The raster may be a window of a larger one: a side marked open continues
// beyond the window, and the values of the `unknown` cells along an open side
// (and of every cell beyond it) are not known. A plateau with a cell next to
// an unknown one is then open: the window cannot tell whether it is a top nor
// where its cell lies.
struct ScanFrame {
    bool left = false, right = false, top = false, bottom = false;
    std::int32_t unknown = 0;
};

// An open plateau that may be a top: none of its known neighbours is higher.
struct OpenPlateau {
    float height = 0.0f;
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the box of its known cells, inclusive
};

struct TopScan {
    std::vector<TIMBOD> tops;  // column order, rows ascending within a column
    std::vector<OpenPlateau> open;
};

// The tops of `filtered` (nx * ny cells, row-major) whose plateaus the frame
// shows whole, and the open plateaus. Fails when a known cell is not a number.
TopScan scanTops(const float* filtered, std::int32_t nx, std::int32_t ny, float limit, const ScanFrame& frame = {});

}  // namespace forest
