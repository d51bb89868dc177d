// The cleanup of the maxima list by expected crown size.
//
// The list is walked from the highest top down. Around every top that is still
// listed a clearing distance CISTR (cells) is estimated from the filtered raster:
//
//   CISTR = (WALO * RALO + WSLB * RSLB) + WSMV * RSMV     (weights not normalised)
//
//   RALO  allometric crown diameter from the top's height and the pixel size
//   RSLB  slope breaks: mean of the middle four of the eight profile lengths
//   RSMV  semivariance: the first lag that adds 10 % or less to the running total
//
// and every lower top nearer than CISTR leaves the list. All three estimates are
// rounded to 0.1 cell, halves to even.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <span>

#include "core/data.h"

namespace forest {

constexpr int WINDOW_RADIUS = 50;     // OKOLOLM covers offsets -50..50
constexpr int WINDOW_VALUES = 10201;  // 101 x 101
constexpr int WINDOW_SIDE = 101;
constexpr int WINDOW_CENTRE = 5100;   // offset (0, 0)
constexpr int PROFILE_STEPS = 33;     // longest slope-break walk
constexpr int SEMIVARIANCE_LAGS = 25; // lags of each of the two semivariance sums

using Window = std::array<float, WINDOW_VALUES>;

constexpr int windowIndex(int dx, int dy) { return (dy + WINDOW_RADIUS) * WINDOW_SIDE + (dx + WINDOW_RADIUS); }

struct CleanupWeights {
    double WALO = 0.0;  // allometry
    double WSLB = 0.0;  // slope breaks
    double WSMV = 0.0;  // semivariance
};

struct CrownEstimates {
    double RALO = 0.0;
    double RSLB = 0.0;
    double RSMV = 0.0;
    double CISTR = 0.0;
};

// The full 101 x 101 window around (centreX, centreY). Coordinates outside the
// raster are reflected at the edge with the edge cell repeated (-1 -> 0, -2 -> 1,
// NX -> NX-1), as often as a small raster needs, like the filters' margin.
// Precondition: raster holds nx * ny cells, nx and ny at least 1.
void fillWindow(const Raster& raster, std::int32_t nx, std::int32_t ny, std::int32_t centreX, std::int32_t centreY,
                Window& window);

// Only the cells the estimates read: the eight rays from the centre, 33 steps
// each. The other cells of the window are left as they are.
void fillWindowRays(const Raster& raster, std::int32_t nx, std::int32_t ny, std::int32_t centreX, std::int32_t centreY,
                    Window& window);

// The three estimates, read from a window whose rays are filled. RALO takes the
// centre value as the top's height. Fails when the pixel size is not greater
// than 0, when a value that is not a number reaches a comparison, on division
// by zero and on overflow. With flatStart (crownmap's tops on plateaus), a
// running semivariance total that is still 0 (the window flat so far) is no
// division by zero: the next lag is taken.
double allometricEstimate(float height, double pixelSize);
double slopeBreakEstimate(const Window& window);
double semivarianceEstimate(const Window& window, bool flatStart = false);
CrownEstimates estimateCrown(const Window& window, const CleanupWeights& weights, double pixelSize, bool flatStart = false);
// CISTR of the three estimates under other weights.
double clearingDistance(const CrownEstimates& estimates, const CleanupWeights& weights);

struct CleanupResult {
    std::vector<TMAXIMUM> survivors;  // in list order
    bool windowBuilt = false;         // a top was processed; lastWindow is its window
    Window lastWindow{};
};

// The cleanup of a maxima list (ordered by descending FLTH) over the filtered
// raster (nx * ny cells): the survivors in list order and the window of the
// last top processed. Fails when the raster does not hold nx * ny cells, when
// a top lies outside the raster, or when a top is processed with a pixel size
// that is not greater than 0.
CleanupResult computeCleanup(const Raster& filtered, std::int32_t nx, std::int32_t ny, std::span<const TMAXIMUM> tops,
                             const CleanupWeights& weights, double pixelSize);

}  // namespace forest
