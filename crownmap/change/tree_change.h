// The trees of two dates: each date's tree list, their one-to-one matching,
// the shift between the dates' georeferences and the status of every tree.
//
// The matching is treematch's (core/matching.h): the first date's tops are
// the reference, the second date's (moved into the first date's frame by the
// shift) the detected tops, so that the pairs are the same for every tiling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tree_files.h"
#include "crownmap/plan/options.h"

namespace forest::crownmap {

// A tree of the tops layer of a run's crowns.gpkg.
struct DatedTree {
    std::int32_t id = 0;
    double x = 0.0, y = 0.0;           // map coordinates of its own date
    double height = 0.0;               // m
    std::optional<double> crownArea;   // m2, of the first crown method
    std::optional<double> dbh;         // cm, with a diameter model
};

// The tops layer of `gpkg` in id order; fails naming the file.
std::vector<DatedTree> readTreeList(const std::string& gpkg, const Options& options);

// The second date's georeference minus the first's, as estimated from pairs
// of tall trees: the median of the pairs' offsets (east and north apart),
// matched again with it until it no longer changes.
struct Alignment {
    double east = 0.0, north = 0.0;  // m
    std::int64_t pairs = 0;          // the pairs the last median rests on
    double spread = 0.0;             // median distance of a pair's offset from the shift, m
    int iterations = 0;
    bool applied = false;            // false: only the median offset of one matching, a hint
};

// The trees of the first date at least as high as the median of its trees
// are matched; with `iterate`, up to 10 times, each against the second date
// moved back by the shift so far.
Alignment estimateShift(const std::vector<DatedTree>& old, const std::vector<DatedTree>& young, double maxDistance,
                        bool iterate);

// The second date's trees in the first date's frame.
std::vector<match::Tree> inFirstFrame(const std::vector<DatedTree>& young, const Alignment& shift);
std::vector<match::Tree> asMatchTrees(const std::vector<DatedTree>& trees);

enum class TreeStatus { Kept, Lost, New, Unmatched, Outside };
const char* statusName(TreeStatus status);

// The thresholds of the statuses.
struct ChangeRules {
    // lost: the second date's highest cell near the top is below
    // (1 - lostShare) times the first date's height.
    double lostShare = 0.5;
    // new: the first date's highest cell near the top is more than newRise
    // metres below the second date's height.
    double newRise = 2.0;
};

// The status of an unpaired tree from the other date's highest valid cell
// near its top (none: the other date has no valid cell there).
TreeStatus unpairedOldStatus(double heightOld, std::optional<double> highestNew, const ChangeRules& rules);
TreeStatus unpairedNewStatus(double heightNew, std::optional<double> highestOld, const ChangeRules& rules);

}  // namespace forest::crownmap
