#include "crownmap/inventory/tree_list.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/failure.h"
#include "crownmap/inventory/tree_figures.h"
#include "crownmap/plan/tile_files.h"

namespace forest::crownmap {

void forEachTree(const Plan& plan, const std::string& workdir, const TreeVisitor& visit)
{
    const std::string method = plan.options.flood() ? "flood" : plan.options.growing() ? "grow" : "";
    const std::int32_t rows = plan.tilesY, side = plan.options.tileSize;
    const auto lastRowOf = [&](std::int32_t r) { return std::min(plan.ny, (r + 1) * side); };
    // A crown whose top lies above settled[r] has no cell in a tile row below r.
    std::vector<std::int32_t> settled(static_cast<std::size_t>(rows), plan.ny);
    if (!method.empty()) {
        std::vector<std::int32_t> reach(static_cast<std::size_t>(rows), plan.ny);
        for (std::int32_t i = 0; i < plan.tileCount(); ++i) {
            std::int32_t& r = reach[static_cast<std::size_t>(i / plan.tilesX)];
            r = std::min(r, plan.windowAround(plan.tile(i).core, readTileMeta(plan, workdir, i).buffer).y0);
        }
        for (std::int32_t r = rows - 2; r >= 0; --r)
            settled[static_cast<std::size_t>(r)] = std::min(settled[static_cast<std::size_t>(r) + 1], reach[static_cast<std::size_t>(r) + 1]);
    }
    // The tile rows read and not yet given, by their index: their trees in id
    // order and the cells of each one's crown so far.
    struct Held {
        std::vector<TreeRecord> trees;
        std::vector<std::int64_t> cells;
    };
    std::map<std::int32_t, Held> held;
    const auto read = [&](std::int32_t r) -> Held& {
        const auto found = held.find(r);
        if (found != held.end()) return found->second;
        Held& h = held[r];
        for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
            for (const TileTop& t : readTileTops(plan, workdir, i)) h.trees.push_back(TreeRecord{t.column, t.row, t.height, 0.0, {}});
        std::sort(h.trees.begin(), h.trees.end(),
                  [](const TreeRecord& a, const TreeRecord& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
        h.cells.assign(h.trees.size(), 0);
        return h;
    };
    // As the crown layers give the diameter.
    const double cellArea = plan.pixelSize() * plan.pixelSize();
    std::int32_t next = 0;  // the first tile row not given
    const auto giveAbove = [&](std::int32_t y) {
        for (; next < rows && lastRowOf(next) <= y; ++next) {
            Held& h = read(next);
            for (std::size_t k = 0; k < h.trees.size(); ++k) {
                TreeRecord& t = h.trees[k];
                if (!method.empty()) {
                    t.crownDiameter = crownDiameterM(static_cast<double>(h.cells[k]) * cellArea);
                    if (plan.options.dbhModel) {
                        const double dbh = dbhCm(*plan.options.dbhModel, static_cast<double>(t.height), t.crownDiameter);
                        if (!std::isnan(dbh)) t.dbh = dbh;
                    }
                }
                visit(t);
            }
            held.erase(next);
        }
    };
    if (!method.empty())
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t i = r * plan.tilesX; i < (r + 1) * plan.tilesX; ++i)
                for (const CrownPart& part : readCrownParts(plan, workdir, i, method)) {
                    const std::int32_t topRow = part.row / side;
                    if (topRow < next)
                        throw Failure::inFile(workdir, "the tiles disagree on the crowns (a crown reaches beyond its top's "
                                                       "buffer); run them again");
                    Held& h = read(topRow);
                    const auto at = std::lower_bound(h.trees.begin(), h.trees.end(), part, [](const TreeRecord& t, const CrownPart& p) {
                        return t.row != p.row ? t.row < p.row : t.column < p.column;
                    });
                    if (at == h.trees.end() || at->row != part.row || at->column != part.column)
                        throw Failure::inFile(workdir, "the tiles disagree on the tops (a crown's top is no tile's top); run them again");
                    h.cells[static_cast<std::size_t>(at - h.trees.begin())] += part.cells;
                }
            giveAbove(r + 1 < rows ? settled[static_cast<std::size_t>(r)] : plan.ny);
        }
    giveAbove(plan.ny);
}

}  // namespace forest::crownmap
