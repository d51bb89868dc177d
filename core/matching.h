// One-to-one matching of detected tree tops to reference trees.
//
// A detected top is a candidate for a reference tree when their horizontal
// distance is at most the distance limit and, when a height limit is set,
// the absolute difference of their heights is at most that limit. Distances
// and height differences are compared, and distances summed, in whole
// micrometres (rounded half to even), so that a pair exactly at a limit counts
// as within it and the totals are exact integers.
//
// Among all one-to-one assignments of candidate pairs the matching takes one
// with the most pairs and, among those, the smallest total distance. Ties
// between equally good assignments are resolved by a fixed order: reference
// trees are taken in file order; each joins by the cheapest change of the
// matching so far (a free top, or, when the matching cannot grow, a strictly
// cheaper replacement of a tree taken before, which then stays unmatched);
// among equally cheap changes the one found first wins, the search settling
// the detected tops in order of path length and then of file order. The same
// input therefore always gives the same pairs.
//
// Trees at exactly the same place (with the same height, when a height limit
// is set) are interchangeable, and so are such tops: each such group is
// matched as one node with the group's size as its capacity, so that N
// coincident trees and N coincident tops make one candidate pair, not N * N,
// and the search per tree stays small. The optimum is the same (the flow on
// groups is a flow on trees); within a group the earlier trees in file order
// take the pairs, and the tops of a group are handed out in file order.
// Without coincident trees every group is a single tree and the pairs are
// exactly those of the order above.
//
// Candidate pairs are not all stored: a search that reaches a tree needs its
// candidates only up to the cost of the first free top among them (a dearer
// top could never be settled), so each tree keeps its cheapest few, more
// while a fixed budget (128 MB) allows, and the others are found again from a
// grid of the tops when a search needs them. The memory is linear in the
// trees plus that budget however densely they lie within the distance limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/tree_files.h"

namespace forest::match {

// Largest distance or height limit accepted, in metres; it keeps every path
// length of the search far inside 64-bit integers.
constexpr double LIMIT_MAXIMUM = 1000.0;

struct MatchLimits {
    double maxDistance = 2.0;                    // metres, 0 to LIMIT_MAXIMUM
    std::optional<double> maxHeightDifference;   // metres, 0 to LIMIT_MAXIMUM; none: any
};

struct MatchedPair {
    std::int32_t reference = 0;  // index into the reference list
    std::int32_t detected = 0;   // index into the detected list
    bool operator==(const MatchedPair&) const = default;
};

// Throws forest::Failure when a limit is out of range.
void checkLimits(const MatchLimits& limits);

// Whole micrometres of a length in metres, halves to even.
std::int64_t micrometres(double metres);

// The optimal assignment, ordered by reference index. Throws forest::Failure
// when a limit is out of range. Trees must hold values within VALUE_LIMIT
// (the readers ensure it).
std::vector<MatchedPair> matchTrees(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                    const MatchLimits& limits);

// Reference trees grouped once (coincident trees, as above) for matching
// many detections against them under the same limits, as when every
// candidate setting of a search is scored on the same plot. It refers to the
// trees, which must outlive it and stay unchanged. Throws forest::Failure
// when a limit is out of range or there are too many trees.
class ReferenceTrees {
public:
    ReferenceTrees(const std::vector<Tree>& trees, const MatchLimits& limits);
    ReferenceTrees(ReferenceTrees&&) noexcept;
    ReferenceTrees& operator=(ReferenceTrees&&) noexcept;
    ~ReferenceTrees();

    const std::vector<Tree>& trees() const { return *trees_; }
    const MatchLimits& limits() const { return limits_; }

    struct Grouped;
    const Grouped& grouped() const { return *grouped_; }

private:
    const std::vector<Tree>* trees_;
    MatchLimits limits_;
    std::unique_ptr<const Grouped> grouped_;
};

// The same assignment as matchTrees(reference.trees(), detected, reference.limits()).
std::vector<MatchedPair> matchTrees(const ReferenceTrees& reference, const std::vector<Tree>& detected);

}  // namespace forest::match
