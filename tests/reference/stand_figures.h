// Stand figures the plain way, from the output layers and the raster: every
// cell's centre and every top tested against the stand's polygon by GEOS
// (OGRGeometry::Contains), the figures of each stand summed tree by tree in
// id order. For polygons with no cell centre on their boundary.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <ogr_geometry.h>

namespace forest::reference {

struct LiteralTree {
    double x, y;           // the top, map coordinates
    float height;
    double crownDiameter;  // of the first crown method
};

// area_ha, trees, trees_per_ha, mean_height, top_height, max_height,
// mean_crown_diameter_m, canopy_cover; nothing where a figure has no value.
inline std::vector<std::optional<double>> literalStandFigures(const OGRGeometry& stand, const std::array<double, 6>& g,
                                                              int nx, int ny, const std::vector<std::uint8_t>& valid,
                                                              const std::vector<std::int32_t>& crownLabels,
                                                              const std::vector<LiteralTree>& treesById)
{
    std::int64_t validCells = 0, crownCells = 0;
    for (int row = 0; row < ny; ++row)
        for (int column = 0; column < nx; ++column) {
            const OGRPoint centre(g[0] + (column + 0.5) * g[1], g[3] + (row + 0.5) * g[5]);
            if (!stand.Contains(&centre)) continue;
            const std::size_t at = static_cast<std::size_t>(row * nx + column);
            if (!valid[at]) continue;
            ++validCells;
            if (crownLabels[at] > 0) ++crownCells;
        }
    std::vector<LiteralTree> trees;
    for (const LiteralTree& t : treesById) {
        const OGRPoint top(t.x, t.y);
        if (stand.Contains(&top)) trees.push_back(t);
    }
    const double areaHa = static_cast<double>(validCells) * (g[1] * g[1]) / 10000.0;
    const double n = static_cast<double>(trees.size());
    std::vector<std::optional<double>> f(8);
    f[0] = areaHa;
    f[1] = n;
    if (areaHa > 0.0) f[2] = n / areaHa;
    if (validCells > 0) f[7] = static_cast<double>(crownCells) / static_cast<double>(validCells);
    if (trees.empty()) return f;
    double heights = 0.0, diameters = 0.0;
    float highest = trees[0].height;
    std::vector<float> sorted;
    for (const LiteralTree& t : trees) {
        heights += static_cast<double>(t.height);
        diameters += t.crownDiameter;
        if (t.height > highest) highest = t.height;
        sorted.push_back(t.height);
    }
    f[3] = heights / n;
    f[5] = static_cast<double>(highest);
    f[6] = diameters / n;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    const double wanted = std::nearbyint(100.0 * areaHa);
    if (wanted >= 1.0) {
        const std::size_t m = std::min(sorted.size(), static_cast<std::size_t>(wanted));
        double top = 0.0;
        for (std::size_t i = 0; i < m; ++i) top += static_cast<double>(sorted[i]);
        f[4] = top / static_cast<double>(m);
    }
    return f;
}

}  // namespace forest::reference
