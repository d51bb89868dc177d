// Field plots: the polygons in which the reference trees are complete, for
// scoring tops only where the reference can judge them (treematch --plots,
// crownmap tune). Read through OGR; held as rings, free of GDAL.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/matching.h"
#include "core/scoring.h"
#include "core/tree_files.h"

class OGRGeometry;

namespace forest::match {

// A plot as the rings of its polygons: a point is inside when a ray from it
// crosses the rings an odd number of times (holes are rings too).
struct Plot {
    std::string name;
    std::vector<std::vector<std::array<double, 2>>> rings;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;

    bool contains(double x, double y) const;
};

// The plots of the first layer of polygons of a file, named by the field
// nameField ("plot 1", "plot 2", ... without one). Throws Failure naming the
// file when it holds no polygons, a feature that is none, no such field, or
// a coordinate system other than that of `system` (a file without one is
// taken as it is).
std::vector<Plot> readPlots(const std::string& path, const TreeFile& system, const std::string& nameField = "");

// A polygon or multipolygon as a plot (no rings for any other geometry).
Plot plotOf(const std::string& name, const OGRGeometry* geometry);

// The trees' convex hull widened by `widening` metres, as one plot; throws
// Failure when it covers no ground.
Plot hullOf(const std::vector<Tree>& trees, double widening);

// The trees inside the plot, in their order; with `rows` their 0-based
// positions in `trees` too.
std::vector<Tree> treesIn(const Plot& plot, const std::vector<Tree>& trees, std::vector<std::size_t>* rows = nullptr);

// The detection scored inside the plots as crownmap tune scores it: each
// plot on its own (its reference trees against its tops), then pooled. The
// pooled score comes first, Score::plot "all plots", then one per plot named
// after it; Score::file is `file`.
std::vector<Score> scoreInPlots(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                const std::vector<Plot>& plots, const ScoreOptions& options, const std::string& file);

// The pairs of each plot's own matching, indices into the whole lists, by
// plot and then reference index; `referenceIn` and `detectedIn` mark the trees
// that lie in a plot.
std::vector<MatchedPair> matchInPlots(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                      const std::vector<Plot>& plots, const MatchLimits& limits,
                                      std::vector<char>& referenceIn, std::vector<char>& detectedIn);

// The coordinate system of a file as a TreeFile holds it, from well-known
// text or any definition GDAL takes (empty: none).
TreeFile coordinateSystemOf(const std::string& path, const std::string& wkt);

}  // namespace forest::match
