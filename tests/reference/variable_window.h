// The variable window written as plainly as it is defined
// (core/variable_window.h): the literal tops of the smoothed raster, put in
// cleanup order (height from the highest, then column, then row), each kept
// when no cell of the raster within its radius max(1, (A h + B) / pixel)
// cells is higher and no top before it lies within it. Every cell and every
// pair is compared. The fast version must match it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/types.h"
#include "reference/flat_tops.h"

namespace forest::reference {

// The kept tops in cleanup order.
inline std::vector<TIMBOD> variableWindowLiteral(const std::vector<float>& smoothed, int nx, int ny, float limit, double a,
                                                 double b, double pixelSize)
{
    std::vector<TIMBOD> tops = flatTopsLiteral(smoothed, nx, ny, limit);  // column order, rows ascending
    const auto height = [&](const TIMBOD& t) { return smoothed[static_cast<std::size_t>(t.Y * nx + t.X)]; };
    std::stable_sort(tops.begin(), tops.end(), [&](const TIMBOD& p, const TIMBOD& q) { return height(p) > height(q); });
    std::vector<TIMBOD> kept;
    for (std::size_t j = 0; j < tops.size(); j++) {
        double radius = (a * static_cast<double>(height(tops[j])) + b) / pixelSize;
        if (radius < 1.0) radius = 1.0;
        bool highest = true;
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const double dx = tops[j].X - x, dy = tops[j].Y - y;
                if (std::sqrt(dx * dx + dy * dy) <= radius && smoothed[static_cast<std::size_t>(y * nx + x)] > height(tops[j]))
                    highest = false;
            }
        for (std::size_t i = 0; i < j; i++) {
            const double dx = tops[j].X - tops[i].X, dy = tops[j].Y - tops[i].Y;
            if (std::sqrt(dx * dx + dy * dy) <= radius) highest = false;
        }
        if (highest) kept.push_back(tops[j]);
    }
    return kept;
}

}  // namespace forest::reference
