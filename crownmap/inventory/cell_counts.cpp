#include "crownmap/inventory/cell_counts.h"

#include <algorithm>
#include <fstream>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/input_file.h"
#include "crownmap/plan/tile_files.h"
#include "crownmap/support/work_file.h"

namespace forest::crownmap {

TileSummary summariseTile(const Plan& plan, const Zones& zones, const Rect& core, const Rect& window,
                          const std::vector<std::uint8_t>& valid, const std::vector<std::int32_t>& labels)
{
    TileSummary s;
    s.stands.resize(zones.stands.size());
    const std::int32_t k = plan.inventory.gridCells;
    if (k > 0) {
        s.gridCells = Rect{core.x0 / k, core.y0 / k, (core.x1 - 1) / k + 1, (core.y1 - 1) / k + 1};
        s.grid.resize(static_cast<std::size_t>(s.gridCells.width()) * static_cast<std::size_t>(s.gridCells.height()));
    }
    if (valid.empty()) return s;
    const std::int32_t cw = core.width();
    // Per row of the core: 1 for a valid cell within the area, 2 more within a crown.
    std::vector<std::uint8_t> counted(static_cast<std::size_t>(cw));
    for (std::int32_t y = core.y0; y < core.y1; ++y) {
        std::fill(counted.begin(), counted.end(), 0);
        const auto mark = [&](std::int32_t from, std::int32_t to) {
            for (std::int32_t x = from; x < to; ++x) counted[static_cast<std::size_t>(x - core.x0)] = 1;
        };
        if (zones.areaGiven)
            for (const Zone& z : zones.area) z.spans(y, core.x0, core.x1, mark);
        else
            mark(core.x0, core.x1);
        for (std::int32_t x = core.x0; x < core.x1; ++x) {
            std::uint8_t& c = counted[static_cast<std::size_t>(x - core.x0)];
            const std::size_t at = static_cast<std::size_t>(y - window.y0) * static_cast<std::size_t>(window.width()) +
                                   static_cast<std::size_t>(x - window.x0);
            if (!c || !valid[at]) {
                c = 0;
                continue;
            }
            if (!labels.empty() &&
                labels[static_cast<std::size_t>(y - core.y0) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(x - core.x0)] > 0)
                c = 3;
            if (k > 0) {
                CellCounts& g = s.grid[static_cast<std::size_t>(y / k - s.gridCells.y0) * static_cast<std::size_t>(s.gridCells.width()) +
                                       static_cast<std::size_t>(x / k - s.gridCells.x0)];
                ++g.valid;
                g.crown += c >> 1;
            }
        }
        for (std::size_t i = 0; i < zones.stands.size(); ++i) {
            CellCounts& n = s.stands[i];
            zones.stands[i].spans(y, core.x0, core.x1, [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t x = from; x < to; ++x) {
                    const std::uint8_t c = counted[static_cast<std::size_t>(x - core.x0)];
                    n.valid += c & 1;
                    n.crown += c >> 1;
                }
            });
        }
    }
    return s;
}

void writeTileSummary(const std::string& path, const TileSummary& s)
{
    std::vector<std::int64_t> values{static_cast<std::int64_t>(s.stands.size())};
    for (const CellCounts& c : s.stands) values.insert(values.end(), {c.valid, c.crown});
    values.insert(values.end(), {s.gridCells.x0, s.gridCells.y0, s.gridCells.x1, s.gridCells.y1});
    for (const CellCounts& c : s.grid) values.insert(values.end(), {c.valid, c.crown});
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::int64_t)));
}

TileSummary readTileSummary(const Plan& plan, const std::string& workdir, std::int32_t index)
{
    const std::string path = tileFolder(workdir, index) + "/summary.bin";
    requireRegularFile(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int64_t> v;
    std::int64_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), sizeof n)) v.push_back(n);
    const auto damaged = [&path] { return Failure::inFile(path, "does not hold the cell counts of its tile; run the tile again"); };
    const Tile tile = plan.tile(index);
    const std::size_t stands = plan.inventory.standShapes.size();
    std::size_t at = 0;
    if (v.size() < 1 + 2 * stands + 4 || v[0] != static_cast<std::int64_t>(stands)) throw damaged();
    TileSummary s;
    const auto counts = [&](std::size_t m, std::vector<CellCounts>& into) {
        for (std::size_t i = 0; i < m; ++i, at += 2) {
            if (v[at] < 0 || v[at + 1] < 0 || v[at + 1] > v[at]) throw damaged();
            into.push_back(CellCounts{v[at], v[at + 1]});
        }
    };
    at = 1;
    counts(stands, s.stands);
    s.gridCells = Rect{static_cast<std::int32_t>(v[at]), static_cast<std::int32_t>(v[at + 1]),
                       static_cast<std::int32_t>(v[at + 2]), static_cast<std::int32_t>(v[at + 3])};
    at += 4;
    const std::int32_t k = plan.inventory.gridCells;
    const Rect expected = k > 0 ? Rect{tile.core.x0 / k, tile.core.y0 / k, (tile.core.x1 - 1) / k + 1, (tile.core.y1 - 1) / k + 1}
                                : Rect{};
    if (s.gridCells.x0 != expected.x0 || s.gridCells.y0 != expected.y0 || s.gridCells.x1 != expected.x1 ||
        s.gridCells.y1 != expected.y1)
        throw damaged();
    const std::size_t cells = static_cast<std::size_t>(expected.width()) * static_cast<std::size_t>(expected.height());
    if (v.size() != at + 2 * cells) throw damaged();
    counts(cells, s.grid);
    return s;
}

}  // namespace forest::crownmap
