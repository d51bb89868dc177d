// The change figures of a stand or a grid cell: the trees of both dates, how
// many were kept, lost and new, the growth of the kept ones, and each date's
// top height, canopy cover and basal area (inventory/figures.h's own sums).
// Trees are added date by date, each date in id order, so that the figures
// are the same for every tiling.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crownmap/change/tree_change.h"
#include "crownmap/inventory/figures.h"

namespace forest::crownmap {

class ChangeSums {
public:
    // The cells valid at both dates, with each date's crown cells.
    ChangeSums(const CellCounts& oldCells, const CellCounts& newCells, double cellArea);
    // A tree of the first date; growth for a kept one.
    void addOld(const TreeRecord& tree, TreeStatus status, double growth);
    // A tree of the second date.
    void addNew(const TreeRecord& tree, TreeStatus status);
    std::vector<std::optional<double>> values(bool crowns, bool diameters) const;

private:
    FigureSums old_, new_;
    double areaHa_ = 0.0;
    std::int64_t kept_ = 0, lost_ = 0, gained_ = 0, unmatched_ = 0;
    double growthSum_ = 0.0;
};

// The names of ChangeSums::values, as fields and as bands, in order.
std::vector<std::string> changeFigureNames(bool diameters);

}  // namespace forest::crownmap
