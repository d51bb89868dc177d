// Scores of a detection against reference trees: counts, recall, precision,
// F-score and the offsets of the matched pairs, for all trees and per height
// class. This is the library entry the command line and the main job call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/matching.h"
#include "core/tree_files.h"

namespace forest::match {

// Counts and sums of one group of trees. A matched pair belongs to its
// reference tree's group; an unmatched detected top to the group of its own
// height. Sums run over the pairs in reference order.
struct Tally {
    std::int64_t reference = 0;
    std::int64_t detected = 0;
    std::int64_t matched = 0;
    double sumDistance = 0.0;          // metres
    double sumSquaredDistance = 0.0;   // square metres
    double sumHeightDifference = 0.0;  // detected (its raw canopy height) minus reference, metres

    std::int64_t omissions() const { return reference - matched; }
    std::int64_t commissions() const { return detected - matched; }
    // Each is empty where it is undefined (no reference trees, no detected
    // tops, no trees at all, no pairs).
    std::optional<double> recall() const;
    std::optional<double> precision() const;
    std::optional<double> fScore() const;  // 2 matched / (reference + detected)
    std::optional<double> meanDistance() const;
    std::optional<double> rmsDistance() const;
    std::optional<double> meanHeightDifference() const;
};

// Adds the counts and sums of t to sum.
void addTally(Tally& sum, const Tally& t);

struct ScoreOptions {
    MatchLimits limits;
    double classWidth = 5.0;  // metres, for the height classes
};

constexpr double CLASS_WIDTH_MINIMUM = 0.01;
constexpr double CLASS_WIDTH_MAXIMUM = 1000.0;

struct Score {
    std::string file;  // the maxima file as named
    std::string plot;  // the plot scored (core/plots.h); empty: every tree
    Tally all;
    // Class k holds heights h with k * width <= h < (k + 1) * width.
    std::map<std::int64_t, Tally> byClass;
};

// Throws forest::Failure when a limit or the class width is out of range.
void checkOptions(const ScoreOptions& options);

std::int64_t heightClass(double height, double classWidth);

Score scoreTrees(const std::vector<Tree>& reference, const std::vector<Tree>& detected, const ScoreOptions& options);
// Score::all of scoreTrees alone, against reference trees grouped once (see
// ReferenceTrees), for scoring many detections on the same trees.
Tally scoreAll(const ReferenceTrees& reference, const std::vector<Tree>& detected);
// Reads the maxima file and scores it; Score::file is maximaPath.
Score scoreFile(const std::vector<Tree>& reference, const std::string& maximaPath, const ScoreOptions& options);
Score scoreFile(const std::string& referencePath, const std::string& maximaPath, const ScoreOptions& options);
// Reads the detection file (a maxima file or a GIS file of points) and scores
// it; fails when its coordinate system differs from the reference's.
Score scoreFile(const TreeFile& reference, const std::string& detectionPath, const ScoreOptions& options);

// The result table: a header line, then one line per score in the given
// order; a "plot" column after the file where a score is of a plot; with
// byHeight a "height class" column, and after each score's "all"
// line one line per class that occurs in any of the scores, so that the lines
// of all files line up. TAB-separated, "\n" line ends, reals with the given
// decimal separator, "NA" where a value is undefined.
std::string formatTable(const std::vector<Score>& scores, bool byHeight, double classWidth, char separator);

}  // namespace forest::match
