// Stands, a grid and an area of interest: the inventory figures of the trees
// and cells each holds.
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
//
// Every figure comes from integer counts of cells and from sums over trees in
// the order of their ids, so that it is the same for every tiling.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gdal_priv.h>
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

// The plan's polygons as zones.
struct Zones {
    explicit Zones(const Plan& plan);
    std::vector<Zone> stands, area;
    bool areaGiven = false;
    bool inArea(std::int32_t column, std::int32_t row) const;
    // False when no cell of the window can be in the area: the tile need not be read.
    bool reaches(const Rect& window) const;
};

// Cells of a stand or a grid cell: valid ones (within the area) and those of
// them in a crown of the first crown method.
struct CellCounts {
    std::int64_t valid = 0, crown = 0;
    bool operator==(const CellCounts&) const = default;
};

// A tile's cell counts: one per stand, and one per grid cell met by its core.
struct TileSummary {
    std::vector<CellCounts> stands;
    Rect gridCells;
    std::vector<CellCounts> grid;  // row-major over gridCells
};

// The counts of the core's cells; valid is over the window, labels over the
// core (empty when no crown method ran). With valid empty the tile was not
// read: every count is 0.
TileSummary summariseTile(const Plan& plan, const Zones& zones, const Rect& core, const Rect& window,
                          const std::vector<std::uint8_t>& valid, const std::vector<std::int32_t>& labels);
void writeTileSummary(const std::string& path, const TileSummary& summary);
TileSummary readTileSummary(const Plan& plan, const std::string& workdir, std::int32_t index);

// One tree as the summaries take it.
struct TreeRecord {
    std::int32_t column = 0, row = 0;  // of its top
    float height = 0.0f;               // of its top, m
    double crownDiameter = 0.0;        // of the first crown method, m
    std::optional<double> dbh;         // cm, from a diameter model
};

struct Figures {
    double areaHa = 0.0;
    std::int64_t trees = 0;
    std::optional<double> treesPerHa, meanHeight, topHeight, maxHeight, meanCrownDiameter, canopyCover;
    std::optional<double> basalArea, meanDbh, quadraticMeanDbh;  // m2/ha, cm, cm
};

// The figures of trees given one at a time in id order, on cells known
// beforehand: only sums, in id order, and for the top height the heights of
// the tallest round(100 * area_ha) trees so far.
class FigureSums {
public:
    FigureSums(const CellCounts& cells, double cellArea);
    void add(const TreeRecord& tree);
    // crowns: a crown method ran; diameters: a diameter model gave the trees' dbh.
    Figures figures(bool crowns, bool diameters) const;

private:
    CellCounts cells_;
    double areaHa_ = 0.0;
    double wanted_ = 0.0;             // trees of the top height
    std::size_t kept_ = 0;            // of them held: wanted_, or as many as memory can count
    std::int64_t trees_ = 0;
    double heightSum_ = 0.0, diameterSum_ = 0.0;
    float highest_ = 0.0f;
    std::vector<float> tallest_;      // a min-heap of at most kept_ heights
    std::int64_t measured_ = 0;       // trees with a dbh
    double dbhSum_ = 0.0, squareSum_ = 0.0, basalSum_ = 0.0;
};

// The figures of the trees (in id order) on cells of cellArea square metres;
// crowns: a crown method ran; diameters: a diameter model gave the trees' dbh.
Figures figuresOf(std::span<const TreeRecord> trees, const CellCounts& cells, double cellArea, bool crowns,
                  bool diameters);

// Every tree once, in id order (row by row, each row from the left), given to
// the visitor; a stream is read once.
using TreeVisitor = std::function<void(const TreeRecord&)>;
using TreeStream = std::function<void(const TreeVisitor&)>;

// The names of the figures, as fields and as bands, in order.
std::vector<std::string> figureNames(bool diameters);
// The figures in that order (trees and area always set).
std::vector<std::optional<double>> figureValues(const Figures& f, bool diameters);

// Writes the stands layer into the GeoPackage and grid.tif at gridPath, from
// the trees (read once, in id order) and the tiles' summaries; returns the
// counts for run.json. Holds the sums of each stand and of one row of grid
// cells, never the trees; fails when the trees come out of id order.
nlohmann::ordered_json writeInventory(GDALDataset& gpkg, const std::string& gpkgPath, const std::string& gridPath,
                                      const Plan& plan, const std::string& workdir, const OGRSpatialReference* srs,
                                      const TreeStream& trees, bool diameters);

// The trees of the tiles in id order, with the crown diameters of the first
// crown method (0 without one), to `visit`. Holds only the tile rows whose
// tops the crowns read so far can still reach.
void forEachTree(const Plan& plan, const std::string& workdir, const TreeVisitor& visit);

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
