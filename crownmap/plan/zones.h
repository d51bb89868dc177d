// Stands, a grid and an area of interest as a plan holds them: the polygons
// of the stand and area files in the raster's cell coordinates, and the
// grid's side in cells. The figures over them are crownmap/inventory's.
//
// Polygons are held in the raster's cell coordinates (column, row of the
// cells' corners, computed once from the map coordinates in the plan), so
// that every tile and the merge decide alike. A cell belongs to a polygon
// when its centre lies inside it: an odd number of the polygon's edges cross
// the centre's row at or left of the centre, an edge holding its lower end and
// not its upper one. Of two polygons that share an edge, a centre on it
// belongs to exactly one. A tree belongs to the polygons that hold its top's
// cell; a grid cell is gridCells x gridCells raster cells from the raster's
// origin on.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ogr_geometry.h>

#include "crownmap/plan/input.h"

namespace forest::crownmap {

struct Plan;
struct Options;

// A polygon or multipolygon in cell coordinates, as its edges.
class Zone {
public:
    Zone() = default;
    Zone(const OGRGeometry& mapGeometry, const std::array<double, 6>& geotransform);

    // True when the centre of cell (column, row) lies inside.
    bool holds(std::int32_t column, std::int32_t row) const;
    // Calls f(from, to) for each run of columns [from, to) of `row` within
    // [x0, x1) whose centres lie inside, from the left.
    template <typename F>
    void spans(std::int32_t row, std::int32_t x0, std::int32_t x1, F f) const;
    // The cells whose centres may lie inside.
    const Rect& extent() const { return extent_; }

private:
    struct Edge {
        double xLow, yLow, xHigh, yHigh;  // yLow < yHigh
    };
    void crossings(std::int32_t row, std::vector<double>& xs) const;
    std::vector<Edge> edges_;
    Rect extent_;
};

// The inventory settings of a plan: the stands and the area in the raster's
// coordinate system (ISO WKB, hex), the grid's side in cells.
struct StandShape {
    nlohmann::json id;  // integer, text or null
    std::string wkb;
};
struct InventoryPlan {
    bool stands = false;  // --stands given
    bool textIds = false;
    std::vector<StandShape> standShapes;
    bool area = false;    // --area given
    std::vector<std::string> areaShapes;
    std::int32_t gridCells = 0;  // 0: no grid

    bool summaries() const { return stands || gridCells > 0; }
};

nlohmann::ordered_json toJson(const InventoryPlan& inventory);
InventoryPlan inventoryFromJson(const nlohmann::json& j);

// Reads the stand and area files of the options and the grid into the plan
// (its grid, coordinate system and cell size set); adds its notes to the
// plan's warnings. Throws Failure naming the file for a file that is not
// polygons, an id field it lacks, a grid smaller than one cell.
void planInventory(Plan& plan, const Options& options);

// The polygon a plan holds as hex ISO WKB; throws Failure when it is not a
// polygon or multipolygon of finite coordinates.
OGRGeometryUniquePtr geometryOf(const std::string& hexWkb);

// The plan's polygons as zones.
struct Zones {
    explicit Zones(const Plan& plan);
    std::vector<Zone> stands, area;
    bool areaGiven = false;
    bool inArea(std::int32_t column, std::int32_t row) const;
    // False when no cell of the window can be in the area: the tile need not be read.
    bool reaches(const Rect& window) const;
};

template <typename F>
void Zone::spans(std::int32_t row, std::int32_t x0, std::int32_t x1, F f) const
{
    thread_local std::vector<double> xs;
    crossings(row, xs);
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
        // Cells c with xs[k] <= c + 0.5 < xs[k + 1], compared as holds() does.
        const auto firstAtOrRight = [](double x) {
            double c = std::floor(x) - 1.0;
            while (c + 0.5 < x) c += 1.0;
            return c;
        };
        const double from = std::max<double>(x0, firstAtOrRight(xs[k]));
        const double to = std::min<double>(x1, firstAtOrRight(xs[k + 1]));
        if (from < to) f(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to));
    }
}

}  // namespace forest::crownmap
