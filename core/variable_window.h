// The variable window: a top is kept when it is the highest point within a
// radius that grows with its height, in metres, so that the same forest
// gives the same tops at any cell size. crownmap's alternative to the
// cleanup of core/cleanup.h (the desktop programs keep the cleanup).
//
// The rule, exactly: candidate J (a top of core/detection.h scanTops, in
// cleanup order: smoothed height from the highest down, equal heights by
// column, then row) has the radius
//
//   R(J) = max(1, (A * h + B) / pixelSize) cells,   h its smoothed height,
//
// in double precision (h widened from float). A cell lies within it when
// sqrt(dx * dx + dy * dy) <= R(J), the distance in cells between the
// centres. J is removed when a cell within its radius is higher than h
// (cells outside the raster are ground), or when another candidate within
// it comes before J in cleanup order: of two tops of equal height within
// each other's radius, the one in the lower column, then the lower row, is
// kept. Every cell and every candidate counts, whether kept or not.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace forest {

struct VariableWindow {
    double a = 0.0;  // metres of radius per metre of height
    double b = 0.0;  // metres
    bool operator==(const VariableWindow&) const = default;
};

// R(J) above for a top of smoothed height `height`. Fails when the pixel size
// is not greater than 0 or the radius is not a finite number.
double windowRadius(const VariableWindow& window, float height, double pixelSize);

struct WindowCandidate {
    std::int32_t x = 0, y = 0;  // cells, 0 or more
    float height = 0.0f;        // smoothed
};

// 1 for each candidate of `list` (in cleanup order) that the window removes,
// 0 for each it keeps, on the smoothed raster of nx * ny cells (row-major)
// whose candidates they are. Its values must be numbers.
std::vector<std::uint8_t> windowRemovals(std::span<const WindowCandidate> list, const VariableWindow& window, double pixelSize,
                                         const float* smoothed, std::int32_t nx, std::int32_t ny);

}  // namespace forest
