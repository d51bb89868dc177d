// The inventory figures of a stand or a grid cell: trees per hectare, mean,
// top and largest height, crown diameter, canopy cover and, with a diameter
// model, basal area and mean diameters; from integer counts of cells and from
// sums over trees in the order of their ids, so that they are the same for
// every tiling.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace forest::crownmap {

// Cells of a stand or a grid cell: valid ones (within the area) and those of
// them in a crown of the first crown method.
struct CellCounts {
    std::int64_t valid = 0, crown = 0;
    bool operator==(const CellCounts&) const = default;
};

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

}  // namespace forest::crownmap
