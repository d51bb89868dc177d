// The figures of a list of trees the plain way: the whole list held, the
// heights of the top height sorted from the tallest down, every sum taken in
// id order.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include "crownmap/inventory/tree_figures.h"
#include "crownmap/inventory/cell_counts.h"

namespace forest::reference {

inline crownmap::Figures literalFigures(std::span<const crownmap::TreeRecord> trees, const crownmap::CellCounts& cells,
                                        double cellArea, bool crowns, bool diameters)
{
    crownmap::Figures f;
    f.areaHa = static_cast<double>(cells.valid) * cellArea / 10000.0;
    f.trees = static_cast<std::int64_t>(trees.size());
    const bool area = f.areaHa > 0.0;
    const double n = static_cast<double>(trees.size());
    if (area) f.treesPerHa = n / f.areaHa;
    if (crowns && cells.valid > 0) f.canopyCover = static_cast<double>(cells.crown) / static_cast<double>(cells.valid);
    // Without crowns no tree has a diameter, and the basal area is unknown.
    if (diameters && crowns && area) f.basalArea = 0.0;
    if (trees.empty()) return f;

    double heightSum = 0.0, diameterSum = 0.0;
    float highest = trees.front().height;
    std::vector<float> heights;
    for (const crownmap::TreeRecord& t : trees) {
        heightSum += static_cast<double>(t.height);
        diameterSum += t.crownDiameter;
        highest = std::max(highest, t.height);
        heights.push_back(t.height);
    }
    f.meanHeight = heightSum / n;
    f.maxHeight = static_cast<double>(highest);
    if (crowns) f.meanCrownDiameter = diameterSum / n;
    // The round(100 * area_ha) tallest, or every tree when there are fewer.
    const double wanted = std::nearbyint(100.0 * f.areaHa);
    if (wanted >= 1.0) {
        const std::size_t m = std::min(heights.size(), static_cast<std::size_t>(wanted));
        std::sort(heights.begin(), heights.end(), std::greater<float>());
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) sum += static_cast<double>(heights[i]);
        f.topHeight = sum / static_cast<double>(m);
    }
    if (diameters) {
        double dbhSum = 0.0, squareSum = 0.0, basalSum = 0.0;
        std::int64_t measured = 0;
        for (const crownmap::TreeRecord& t : trees) {
            if (!t.dbh) continue;
            ++measured;
            const double d = *t.dbh;
            dbhSum += d;
            squareSum += d * d;
            basalSum += crownmap::basalAreaM2(d);
        }
        if (measured > 0) {
            f.meanDbh = dbhSum / static_cast<double>(measured);
            f.quadraticMeanDbh = std::sqrt(squareSum / static_cast<double>(measured));
        }
        if (crowns && area) f.basalArea = basalSum / f.areaHa;
    }
    return f;
}

}  // namespace forest::reference
