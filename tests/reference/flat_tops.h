// crownmap's tops written as plainly as they are defined: every cell not
// lower than the limit, its plateau (the 8-connected cells of its value)
// gathered afresh, the plateau a top when every cell next to it is lower
// (outside the raster: ground, 0), and the cell that stands for it the one
// nearest the plateau's centroid, then the lowest row, then the lowest column.
// The fast scan (core/detection.h) must match it bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/types.h"

namespace forest::reference {

// Columns outer, rows inner; throws std::runtime_error on a NaN.
inline std::vector<TIMBOD> flatTopsLiteral(const std::vector<float>& raster, int nx, int ny, float limit)
{
    const auto value = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= nx || y >= ny) return 0.0f;
        const float v = raster[static_cast<std::size_t>(y * nx + x)];
        if (std::isnan(v)) throw std::runtime_error("not a number");
        return v;
    };
    std::vector<TIMBOD> tops;
    for (int x = 0; x < nx; x++) {
        for (int y = 0; y < ny; y++) {
            const float c = value(x, y);
            if (!(c >= limit)) continue;
            std::vector<std::pair<int, int>> plateau{{x, y}};
            std::vector<std::uint8_t> in(static_cast<std::size_t>(nx * ny), 0);
            const auto inPlateau = [&](int qx, int qy) {
                return qx >= 0 && qy >= 0 && qx < nx && qy < ny && in[static_cast<std::size_t>(qy * nx + qx)];
            };
            in[static_cast<std::size_t>(y * nx + x)] = 1;
            std::vector<std::pair<int, int>> todo{{x, y}};
            while (!todo.empty()) {
                const auto [px, py] = todo.back();
                todo.pop_back();
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int qx = px + dx, qy = py + dy;
                        if (qx < 0 || qy < 0 || qx >= nx || qy >= ny || value(qx, qy) != c || inPlateau(qx, qy)) continue;
                        in[static_cast<std::size_t>(qy * nx + qx)] = 1;
                        plateau.push_back({qx, qy});
                        todo.push_back({qx, qy});
                    }
            }
            bool top = true;
            for (const auto& [px, py] : plateau)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        if (!inPlateau(px + dx, py + dy) && !(value(px + dx, py + dy) < c)) top = false;
            if (!top) continue;
            // Squared distances to the centroid times n * n, in integers.
            const std::int64_t n = static_cast<std::int64_t>(plateau.size());
            std::int64_t sx = 0, sy = 0;
            for (const auto& [px, py] : plateau) {
                sx += px;
                sy += py;
            }
            std::pair<int, int> best{-1, -1};
            std::int64_t bestDistance = 0;
            for (const auto& [px, py] : plateau) {
                const std::int64_t ex = n * px - sx, ey = n * py - sy;
                const std::int64_t d = ex * ex + ey * ey;
                const bool before = best.first < 0 || d < bestDistance ||
                                    (d == bestDistance && (py < best.second || (py == best.second && px < best.first)));
                if (before) {
                    best = {px, py};
                    bestDistance = d;
                }
            }
            if (best == std::make_pair(x, y)) tops.push_back(TIMBOD{x, y});
        }
    }
    return tops;
}

}  // namespace forest::reference
