// A crown's figures taken plainly from the whole label raster and the height
// raster: every cell of a crown collected, sorted, summed in that order, and
// its boundary counted edge by edge. Kept only to check crownmap's figures,
// which come from the tiles' parts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace forest::reference {

struct CrownFigures {
    std::int64_t cells = 0;
    double volume = 0.0;              // m³
    float p50 = 0.0f, p90 = 0.0f, p95 = 0.0f;
    std::int64_t boundaryEdges = 0;   // cell sides between the crown and the rest
};

// The smallest height with at least p percent of the heights at or below it.
inline float percentileByRank(const std::vector<float>& sorted, int p)
{
    const double rank = std::ceil(static_cast<double>(p) * static_cast<double>(sorted.size()) / 100.0);
    return sorted[static_cast<std::size_t>(rank) - 1];
}

// By label; `valid` marks the cells with a height (the others never count).
inline std::map<std::int32_t, CrownFigures> crownFigures(const std::vector<std::int32_t>& labels,
                                                         const std::vector<float>& heights,
                                                         const std::vector<bool>& valid, std::int32_t nx,
                                                         std::int32_t ny, double cellArea)
{
    std::map<std::int32_t, std::vector<float>> cellHeights;
    std::map<std::int32_t, CrownFigures> figures;
    const auto labelAt = [&](std::int32_t x, std::int32_t y) {
        if (x < 0 || y < 0 || x >= nx || y >= ny) return 0;
        return labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
    };
    for (std::int32_t y = 0; y < ny; ++y)
        for (std::int32_t x = 0; x < nx; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x);
            const std::int32_t label = labels[at];
            if (label == 0 || !valid[at]) continue;
            cellHeights[label].push_back(heights[at]);
            CrownFigures& f = figures[label];
            for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                if (labelAt(x + dx, y + dy) != label) ++f.boundaryEdges;
        }
    for (auto& [label, list] : cellHeights) {
        std::sort(list.begin(), list.end());
        CrownFigures& f = figures[label];
        f.cells = static_cast<std::int64_t>(list.size());
        double sum = 0.0;
        for (const float h : list) sum += static_cast<double>(h);
        f.volume = sum * cellArea;
        f.p50 = percentileByRank(list, 50);
        f.p90 = percentileByRank(list, 90);
        f.p95 = percentileByRank(list, 95);
    }
    return figures;
}

}  // namespace forest::reference
