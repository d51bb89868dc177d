// The two tree lists the matching reads: reference trees (TAB-separated with
// the columns "map x", "map y", "height", as the sample generator's true-tree
// list) and the maxima text file of treespot (its columns "real x", "real y",
// "flt h"). Columns are found by their names in the header line; reals use
// the user's decimal separator.
#pragma once

#include <string>
#include <vector>

namespace forest::match {

struct Tree {
    double x = 0.0;       // map easting, metres
    double y = 0.0;       // map northing, metres
    double height = 0.0;  // metres
};

// Coordinates and heights further than this from zero are refused, so that no
// distance computed from them can overflow.
constexpr double VALUE_LIMIT = 1e9;

// Both throw forest::Failure naming the file and, for a bad line, the line
// number and its text. A file with a header line and nothing else is an empty
// list; a file without even the header line is refused.
std::vector<Tree> readReferenceTrees(const std::string& path);
std::vector<Tree> readDetectedTops(const std::string& path);

}  // namespace forest::match
