/*
 * Turns running sums over trees and a pair of cell counts into the inventory figures. The counts
 * fix the area, and with it the number of tallest trees to hold, before the first tree arrives;
 * each tree then passes through add, and figures divides the sums, leaving a figure unset where it
 * has no divisor or no basis. figuresOf runs that sequence over a span. The names and values at
 * the end are parallel lists, matched by position, so a change to one needs the same change in the
 * other.
 */
#include "crownmap/inventory/figures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "crownmap/inventory/tree_figures.h"

namespace forest::crownmap {

// The area comes first because it sets the size of the heap: 3740 valid cells of 0.25 m2 are
// 0.0935 ha, and 9.35 rounds to 9 trees. At 0.004 ha, 0.4 rounds to 0, kept_ stays 0 and there is
// no top height.
FigureSums::FigureSums(const CellCounts& cells, double cellArea)
    : cells_(cells), areaHa_(static_cast<double>(cells.valid) * cellArea / 10000.0), wanted_(std::nearbyint(100.0 * areaHa_))
{
    // The round(100 * area_ha) tallest, or every tree when there are fewer.
    if (wanted_ >= 1.0)
        kept_ = wanted_ < static_cast<double>(std::numeric_limits<std::size_t>::max() / 2) ? static_cast<std::size_t>(wanted_)
                                                                                         : std::numeric_limits<std::size_t>::max() / 2;
}

void FigureSums::add(const TreeRecord& t)
{
    // The first tree sets the maximum by itself, so this test must come before trees_ is
    // incremented.
    highest_ = trees_ == 0 ? t.height : std::max(highest_, t.height);
    ++trees_;
    heightSum_ += static_cast<double>(t.height);
    diameterSum_ += t.crownDiameter;
    if (kept_ > 0) {
        // Of equal heights any one may stay: the sum is the same.
        if (tallest_.size() < kept_) {
            tallest_.push_back(t.height);
            std::push_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
        } else if (t.height > tallest_.front()) {
            // The front is the smallest height held: with two kept, 20 and 25 followed by 22 drop
            // the 20.
            std::pop_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
            tallest_.back() = t.height;
            std::push_heap(tallest_.begin(), tallest_.end(), std::greater<float>());
        }
    }
    if (t.dbh) {
        ++measured_;
        const double d = *t.dbh;
        dbhSum_ += d;
        squareSum_ += d * d;
        basalSum_ += basalAreaM2(d);
    }
}

Figures FigureSums::figures(bool crowns, bool diameters) const
{
    Figures f;
    f.areaHa = areaHa_;
    f.trees = trees_;
    const bool area = f.areaHa > 0.0;
    const double n = static_cast<double>(trees_);
    if (area) f.treesPerHa = n / f.areaHa;
    if (crowns && cells_.valid > 0) f.canopyCover = static_cast<double>(cells_.crown) / static_cast<double>(cells_.valid);
    // Diameters come from the crowns: without crowns no tree has one, and the
    // basal area is unknown rather than 0.
    const bool basal = diameters && crowns && area;
    if (basal) f.basalArea = 0.0;
    // Returning here avoids dividing by n = 0; the means stay unset, while a basal area of 0 set
    // above is kept.
    if (trees_ == 0) return f;

    f.meanHeight = heightSum_ / n;
    f.maxHeight = static_cast<double>(highest_);
    if (crowns) f.meanCrownDiameter = diameterSum_ / n;
    if (kept_ > 0) {
        // Summed from the tallest down.
        std::vector<float> heights = tallest_;
        std::sort(heights.begin(), heights.end(), std::greater<float>());
        double sum = 0.0;
        for (const float h : heights) sum += static_cast<double>(h);
        f.topHeight = sum / static_cast<double>(heights.size());
    }
    if (diameters) {
        if (measured_ > 0) {
            f.meanDbh = dbhSum_ / static_cast<double>(measured_);
            // Diameters of 10 and 20 give sqrt(500 / 2) = 15.8, against a plain mean of 15.
            f.quadraticMeanDbh = std::sqrt(squareSum_ / static_cast<double>(measured_));
        }
        if (basal) f.basalArea = basalSum_ / f.areaHa;
    }
    return f;
}

Figures figuresOf(std::span<const TreeRecord> trees, const CellCounts& cells, double cellArea, bool crowns,
                  bool diameters)
{
    FigureSums sums(cells, cellArea);
    for (const TreeRecord& t : trees) sums.add(t);
    return sums.figures(crowns, diameters);
}

std::vector<std::string> figureNames(bool diameters)
{
    std::vector<std::string> names{"area_ha",    "trees",      "trees_per_ha",          "mean_height",
                                   "top_height", "max_height", "mean_crown_diameter_m", "canopy_cover"};
    if (diameters) names.insert(names.end(), {"basal_area_m2_ha", "mean_dbh_cm", "quadratic_mean_dbh_cm"});
    return names;
}

std::vector<std::optional<double>> figureValues(const Figures& f, bool diameters)
{
    std::vector<std::optional<double>> values{f.areaHa,     static_cast<double>(f.trees), f.treesPerHa,        f.meanHeight,
                                              f.topHeight,  f.maxHeight,                  f.meanCrownDiameter, f.canopyCover};
    if (diameters) values.insert(values.end(), {f.basalArea, f.meanDbh, f.quadraticMeanDbh});
    return values;
}

}  // namespace forest::crownmap
