/*
 * Adds up the trees of one stand or grid cell into a row of change figures. Each date's trees go
 * into a FigureSums of their own, which supplies tree count, top height, cover and basal area,
 * while the status counters and the growth sum run beside them. Add the trees first and call
 * values() last; changeFigureNames names that row position by position, so the two lists must
 * change together.
 */
#include "crownmap/change/change_figures.h"

namespace forest::crownmap {

ChangeSums::ChangeSums(const CellCounts& oldCells, const CellCounts& newCells, double cellArea)
    : old_(oldCells, cellArea), new_(newCells, cellArea), areaHa_(static_cast<double>(oldCells.valid) * cellArea / 10000.0)
{
}

void ChangeSums::addOld(const TreeRecord& tree, TreeStatus status, double growth)
{
    old_.add(tree);
    if (status == TreeStatus::Kept) {
        ++kept_;
        growthSum_ += growth;
    } else if (status == TreeStatus::Lost) {
        ++lost_;
    } else {
        // Outside trees land here too, and addNew puts the second date's remaining trees into the
        // same counter, so unmatched covers both dates.
        ++unmatched_;
    }
}

void ChangeSums::addNew(const TreeRecord& tree, TreeStatus status)
{
    new_.add(tree);
    // A kept tree adds to new_ but to no counter, because addOld counts the pair from its first
    // tree.
    if (status == TreeStatus::New) ++gained_;
    else if (status != TreeStatus::Kept) ++unmatched_;
}

std::vector<std::string> changeFigureNames(bool diameters)
{
    std::vector<std::string> names{"area_ha",        "trees_old",      "trees_new",        "kept",
                                   "lost",           "new",            "unmatched",        "lost_per_ha",
                                   "mean_height_growth_m", "top_height_old", "top_height_new", "canopy_cover_old",
                                   "canopy_cover_new"};
    if (diameters) names.insert(names.end(), {"basal_area_old_m2_ha", "basal_area_new_m2_ha"});
    return names;
}

std::vector<std::optional<double>> ChangeSums::values(bool crowns, bool diameters) const
{
    const Figures a = old_.figures(crowns, diameters), b = new_.figures(crowns, diameters);
    std::optional<double> lostPerHa, growth;
    // Without area or kept trees the figure stays empty instead of dividing by zero; 3 lost trees
    // on 0.5 ha give 6 per ha.
    if (areaHa_ > 0.0) lostPerHa = static_cast<double>(lost_) / areaHa_;
    if (kept_ > 0) growth = growthSum_ / static_cast<double>(kept_);
    std::vector<std::optional<double>> v{areaHa_,
                                         static_cast<double>(a.trees),
                                         static_cast<double>(b.trees),
                                         static_cast<double>(kept_),
                                         static_cast<double>(lost_),
                                         static_cast<double>(gained_),
                                         static_cast<double>(unmatched_),
                                         lostPerHa,
                                         growth,
                                         a.topHeight,
                                         b.topHeight,
                                         a.canopyCover,
                                         b.canopyCover};
    if (diameters) v.insert(v.end(), {a.basalArea, b.basalArea});
    return v;
}

}  // namespace forest::crownmap
