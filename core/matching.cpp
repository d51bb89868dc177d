#include "core/matching.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <tuple>
#include <utility>

#include "core/failure.h"
#include "core/numeric.h"

namespace forest::match {

std::int64_t micrometres(double metres) { return roundHalfEven(metres * 1e6, "micrometres of a distance"); }

namespace {

void checkLimit(double value, const char* what)
{
    if (!(value >= 0.0 && value <= LIMIT_MAXIMUM)) {
        throw Failure(std::string(what) + " must lie between 0 and " + std::to_string(static_cast<int>(LIMIT_MAXIMUM)) +
                      " m");
    }
}

// Candidate pairs in compressed rows: row i (a reference tree) owns the
// entries [start[i], start[i + 1]), ordered by detected index.
struct CandidateGraph {
    std::vector<std::size_t> start;
    std::vector<std::int32_t> detected;
    std::vector<std::int64_t> cost;  // micrometres
};

CandidateGraph findCandidates(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                              const MatchLimits& limits)
{
    const std::int64_t distanceLimit = micrometres(limits.maxDistance);
    const bool limitHeight = limits.maxHeightDifference.has_value();
    const std::int64_t heightLimit = limitHeight ? micrometres(*limits.maxHeightDifference) : 0;

    // A grid of square cells a little wider than the limit: a pair within the
    // limit (after rounding to micrometres) lies in the same or a neighbouring
    // cell, so each reference tree looks at 3 x 3 cells.
    const double cell = std::max(limits.maxDistance, 0.001) * (1.0 + 1e-9) + 1e-5;
    const auto cellOf = [cell](double v) { return static_cast<std::int64_t>(std::floor(v / cell)); };
    using Key = std::tuple<std::int64_t, std::int64_t, std::int32_t>;  // cell column, cell row, detected index
    std::vector<Key> sorted;
    sorted.reserve(detected.size());
    for (std::size_t j = 0; j < detected.size(); ++j)
        sorted.emplace_back(cellOf(detected[j].x), cellOf(detected[j].y), static_cast<std::int32_t>(j));
    std::sort(sorted.begin(), sorted.end());

    CandidateGraph graph;
    graph.start.reserve(reference.size() + 1);
    graph.start.push_back(0);
    std::vector<std::pair<std::int32_t, std::int64_t>> row;
    for (const Tree& r : reference) {
        row.clear();
        const std::int64_t cx = cellOf(r.x);
        const std::int64_t cy = cellOf(r.y);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            // Cells (cx + dx, cy - 1 .. cy + 1) are one run of the sorted keys.
            const auto first = std::lower_bound(sorted.begin(), sorted.end(),
                                                Key{cx + dx, cy - 1, std::numeric_limits<std::int32_t>::min()});
            const auto last = std::upper_bound(first, sorted.end(),
                                               Key{cx + dx, cy + 1, std::numeric_limits<std::int32_t>::max()});
            for (auto it = first; it != last; ++it) {
                const std::int32_t j = std::get<2>(*it);
                const Tree& d = detected[static_cast<std::size_t>(j)];
                const std::int64_t cost = micrometres(std::hypot(d.x - r.x, d.y - r.y));
                if (cost > distanceLimit) continue;
                if (limitHeight && micrometres(std::fabs(d.height - r.height)) > heightLimit) continue;
                row.emplace_back(j, cost);
            }
        }
        if (graph.detected.size() + row.size() > CANDIDATE_PAIR_LIMIT) {
            throw Failure("more than " + std::to_string(CANDIDATE_PAIR_LIMIT) +
                          " candidate pairs: the trees and tops lie too densely for the distance limit of " +
                          std::to_string(limits.maxDistance) + " m; choose a smaller --max-distance");
        }
        std::sort(row.begin(), row.end());
        for (const auto& [j, cost] : row) {
            graph.detected.push_back(j);
            graph.cost.push_back(cost);
        }
        graph.start.push_back(graph.detected.size());
    }
    return graph;
}

// The assignment as a flow: every reference tree sends one unit to a common
// end, either through a detected top (costing the pair's distance) or by
// staying unmatched (costing one "drop"). Costs are pairs (drops, micrometres)
// compared drops first, so a cheapest flow has the fewest unmatched trees,
// hence the most pairs, and among those the smallest total distance; no
// weight for a drop has to be chosen.
struct Cost {
    std::int64_t drops = 0;
    std::int64_t length = 0;

    friend Cost operator+(Cost a, Cost b) { return {a.drops + b.drops, a.length + b.length}; }
    friend Cost operator-(Cost a, Cost b) { return {a.drops - b.drops, a.length - b.length}; }
    friend auto operator<=>(const Cost&, const Cost&) = default;
};

constexpr Cost DROP{1, 0};

// Trees at exactly the same place (and, where heights are compared, of the
// same height) have the same candidates at the same costs: they form one
// group, a node of the flow with the group's size as its capacity, so that
// N coincident trees and N coincident tops make one candidate pair instead
// of N * N. Groups are numbered in the order of their first tree in the
// file; without coincident trees every group is one tree and keeps its index.
struct Groups {
    std::vector<std::int32_t> groupOf;     // per tree
    std::vector<std::int32_t> firstTree;   // per group: its first tree in file order
    std::vector<std::int32_t> size;        // per group
};

Groups groupCoincident(const std::vector<Tree>& trees, bool byHeight)
{
    // +0.0 makes -0.0 and 0.0 one key; they are the same place.
    const auto key = [&](std::int32_t i) {
        const Tree& t = trees[static_cast<std::size_t>(i)];
        return std::make_tuple(t.x + 0.0, t.y + 0.0, byHeight ? t.height + 0.0 : 0.0, i);
    };
    std::vector<std::int32_t> order(trees.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return key(a) < key(b); });

    // Within a run of equal places the first index is the group's first tree.
    std::vector<std::int32_t> first(trees.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const bool same = k > 0 && std::get<0>(key(order[k])) == std::get<0>(key(order[k - 1])) &&
                          std::get<1>(key(order[k])) == std::get<1>(key(order[k - 1])) &&
                          std::get<2>(key(order[k])) == std::get<2>(key(order[k - 1]));
        first[static_cast<std::size_t>(order[k])] = same ? first[static_cast<std::size_t>(order[k - 1])] : order[k];
    }
    Groups groups;
    groups.groupOf.resize(trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const auto f = static_cast<std::size_t>(first[i]);
        if (f == i) {
            groups.groupOf[i] = static_cast<std::int32_t>(groups.firstTree.size());
            groups.firstTree.push_back(static_cast<std::int32_t>(i));
            groups.size.push_back(0);
        } else {
            groups.groupOf[i] = groups.groupOf[f];
        }
        ++groups.size[static_cast<std::size_t>(groups.groupOf[i])];
    }
    return groups;
}

std::vector<Tree> firstTrees(const std::vector<Tree>& trees, const Groups& groups)
{
    std::vector<Tree> out;
    out.reserve(groups.firstTree.size());
    for (const std::int32_t i : groups.firstTree) out.push_back(trees[static_cast<std::size_t>(i)]);
    return out;
}

// Successive shortest paths, one search per reference tree in file order
// (the Hungarian method on the sparse candidate pairs between groups). Each
// search starts at the tree's group; potentials keep every reduced cost
// (cost - rowPotential - columnPotential, and for a drop DROP - rowPotential)
// non-negative and zero where the flow runs, so each search is a Dijkstra
// over the alternating paths. It ends at the cheapest of: a group of tops
// with a free top (the matching grows), the drop of a tree of a group reached
// on the way (that tree gives its top up along the path), or the new tree's
// own drop. After each tree the matching is a cheapest one among the largest
// matchings of the trees taken so far. A group of tops with a free top keeps
// potential zero. Trees dropped in earlier searches raise the potentials of
// their neighbours, so later searches through a crowded region reach a cheap
// drop early instead of exploring all of it.
class Assignment {
public:
    Assignment(const CandidateGraph& graph, std::vector<std::int32_t> columnCapacity)
        : graph_(graph),
          rows_(graph.start.size() - 1),
          edgeRow_(graph.detected.size()),
          flow_(graph.detected.size(), 0),
          columnCapacity_(std::move(columnCapacity)),
          columnUsed_(columnCapacity_.size(), 0),
          columnFlowEdges_(columnCapacity_.size()),
          rowPotential_(rows_),
          columnPotential_(columnCapacity_.size()),
          rowDistance_(rows_, UNREACHED),
          previousEdgeOfRow_(rows_, NO_EDGE),
          distance_(columnCapacity_.size(), UNREACHED),
          previousEdge_(columnCapacity_.size(), NO_EDGE),
          finalized_(columnCapacity_.size(), 0)
    {
        for (std::size_t r = 0; r < rows_; ++r)
            for (std::size_t e = graph_.start[r]; e < graph_.start[r + 1]; ++e) edgeRow_[e] = static_cast<std::int32_t>(r);
    }

    // One unit from a tree of the given group of reference trees.
    void addTree(std::int32_t group) { search(group); }

    // Pairs between a group of reference trees and a group of tops: the flow
    // of each candidate pair.
    const std::vector<std::int32_t>& flow() const { return flow_; }

private:
    static constexpr Cost UNREACHED{std::numeric_limits<std::int64_t>::max(), 0};
    static constexpr std::size_t NO_EDGE = std::numeric_limits<std::size_t>::max();

    std::size_t at(std::int32_t index) const { return static_cast<std::size_t>(index); }
    std::size_t columnOf(std::size_t edge) const { return at(graph_.detected[edge]); }

    // The end of the search, reached through a free top or a tree's drop.
    struct End {
        Cost distance = UNREACHED;
        std::int32_t viaColumn = -1;
        std::int32_t viaRow = -1;
    };

    void reach(std::int32_t row, Cost distance, std::size_t edge)
    {
        rowDistance_[at(row)] = distance;
        previousEdgeOfRow_[at(row)] = edge;
        reachedRows_.push_back(row);
        relax(row, distance);
    }

    void relax(std::int32_t row, Cost rowDistance)
    {
        const std::size_t r = at(row);
        const Cost dropDistance = rowDistance + DROP - rowPotential_[r];
        if (dropDistance < end_.distance) end_ = End{dropDistance, -1, row};
        for (std::size_t e = graph_.start[r]; e < graph_.start[r + 1]; ++e) {
            const std::size_t j = columnOf(e);
            if (finalized_[j]) continue;
            const Cost d = rowDistance + Cost{0, graph_.cost[e]} - rowPotential_[r] - columnPotential_[j];
            if (d < distance_[j]) {
                if (distance_[j] == UNREACHED) touched_.push_back(static_cast<std::int32_t>(j));
                distance_[j] = d;
                previousEdge_[j] = e;
                heap_.emplace(d, static_cast<std::int32_t>(j));
            }
        }
    }

    void search(std::int32_t source)
    {
        end_ = End{};
        reach(source, Cost{}, NO_EDGE);
        // Tops at the end's distance are still settled (their potentials do
        // not move) but never replace the end found first.
        while (!heap_.empty() && !(end_.distance < heap_.top().first)) {
            const auto [d, column] = heap_.top();
            heap_.pop();
            const std::size_t j = at(column);
            if (finalized_[j] || d != distance_[j]) continue;
            finalized_[j] = 1;
            settled_.push_back(column);
            if (columnUsed_[j] < columnCapacity_[j]) {
                // A free top's potential is zero: the end lies at the same distance.
                if (d < end_.distance) end_ = End{d, column, -1};
                continue;
            }
            // Back along a pair of the matching (reduced cost zero) to its tree.
            for (const std::size_t e : columnFlowEdges_[j]) {
                const std::int32_t row = edgeRow_[e];
                if (rowDistance_[at(row)] == UNREACHED) reach(row, d, e);
            }
        }

        const Cost length = end_.distance;
        for (const std::int32_t row : reachedRows_) {
            const std::size_t r = at(row);
            if (rowDistance_[r] < length) rowPotential_[r] = rowPotential_[r] + (length - rowDistance_[r]);
        }
        for (const std::int32_t column : settled_) {
            const std::size_t j = at(column);
            if (distance_[j] < length) columnPotential_[j] = columnPotential_[j] - (length - distance_[j]);
        }

        if (end_.viaColumn >= 0) {
            ++columnUsed_[at(end_.viaColumn)];
            shiftPath(end_.viaColumn);
        } else if (end_.viaRow != source) {
            // A tree of that group gives its top up and stays unmatched.
            const std::size_t e = previousEdgeOfRow_[at(end_.viaRow)];
            removeFlow(e);
            shiftPath(static_cast<std::int32_t>(columnOf(e)));
        }

        for (const std::int32_t column : touched_) {
            distance_[at(column)] = UNREACHED;
            finalized_[at(column)] = 0;
        }
        for (const std::int32_t row : reachedRows_) rowDistance_[at(row)] = UNREACHED;
        touched_.clear();
        settled_.clear();
        reachedRows_.clear();
        heap_ = {};
    }

    void addFlow(std::size_t e)
    {
        if (flow_[e]++ == 0) columnFlowEdges_[columnOf(e)].push_back(e);
    }

    void removeFlow(std::size_t e)
    {
        if (--flow_[e] > 0) return;
        auto& edges = columnFlowEdges_[columnOf(e)];
        edges.erase(std::find(edges.begin(), edges.end(), e));
    }

    // Every group on the path back from `column` to the source moves one
    // unit one top along: the pair that reached each top gains a unit, the
    // pair along which its group was reached loses one.
    void shiftPath(std::int32_t column)
    {
        for (;;) {
            const std::size_t forward = previousEdge_[at(column)];
            addFlow(forward);
            const std::size_t backward = previousEdgeOfRow_[at(edgeRow_[forward])];
            if (backward == NO_EDGE) return;  // the source
            removeFlow(backward);
            column = static_cast<std::int32_t>(columnOf(backward));
        }
    }

    const CandidateGraph& graph_;
    std::size_t rows_;
    std::vector<std::int32_t> edgeRow_;
    std::vector<std::int32_t> flow_;
    std::vector<std::int32_t> columnCapacity_;
    std::vector<std::int32_t> columnUsed_;
    std::vector<std::vector<std::size_t>> columnFlowEdges_;
    std::vector<Cost> rowPotential_;
    std::vector<Cost> columnPotential_;
    // Per search; reset through reachedRows_ and touched_.
    End end_;
    std::vector<Cost> rowDistance_;
    std::vector<std::size_t> previousEdgeOfRow_;
    std::vector<Cost> distance_;
    std::vector<std::size_t> previousEdge_;
    std::vector<char> finalized_;
    std::vector<std::int32_t> touched_;
    std::vector<std::int32_t> settled_;
    std::vector<std::int32_t> reachedRows_;
    std::priority_queue<std::pair<Cost, std::int32_t>, std::vector<std::pair<Cost, std::int32_t>>, std::greater<>>
        heap_;
};

}  // namespace

void checkLimits(const MatchLimits& limits)
{
    checkLimit(limits.maxDistance, "the distance limit");
    if (limits.maxHeightDifference) checkLimit(*limits.maxHeightDifference, "the height difference limit");
}

std::vector<MatchedPair> matchTrees(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                    const MatchLimits& limits)
{
    checkLimits(limits);
    const auto at = [](std::int32_t index) { return static_cast<std::size_t>(index); };
    if (reference.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        detected.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Failure("too many trees to match");

    const bool byHeight = limits.maxHeightDifference.has_value();
    const Groups referenceGroups = groupCoincident(reference, byHeight);
    const Groups detectedGroups = groupCoincident(detected, byHeight);
    const CandidateGraph graph =
        findCandidates(firstTrees(reference, referenceGroups), firstTrees(detected, detectedGroups), limits);
    Assignment assignment(graph, detectedGroups.size);
    for (const std::int32_t group : referenceGroups.groupOf) assignment.addTree(group);

    // The pairs of each group pair go to the group's trees and tops in file
    // order: the earlier trees of a group are the matched ones.
    std::vector<std::vector<std::int32_t>> treesOf(referenceGroups.size.size());
    std::vector<std::vector<std::int32_t>> topsOf(detectedGroups.size.size());
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (referenceGroups.size[at(referenceGroups.groupOf[i])] > 1) treesOf[at(referenceGroups.groupOf[i])].push_back(static_cast<std::int32_t>(i));
    for (std::size_t j = 0; j < detected.size(); ++j)
        if (detectedGroups.size[at(detectedGroups.groupOf[j])] > 1) topsOf[at(detectedGroups.groupOf[j])].push_back(static_cast<std::int32_t>(j));
    const auto member = [](const Groups& groups, const std::vector<std::vector<std::int32_t>>& members, std::size_t group,
                           std::size_t k) {
        return groups.size[group] > 1 ? members[group][k] : groups.firstTree[group];
    };
    std::vector<std::size_t> topsHandedOut(detectedGroups.size.size(), 0);
    std::vector<MatchedPair> pairs;
    const std::vector<std::int32_t>& flow = assignment.flow();
    for (std::size_t r = 0; r + 1 < graph.start.size(); ++r) {
        std::size_t treesMatched = 0;
        for (std::size_t e = graph.start[r]; e < graph.start[r + 1]; ++e)
            for (std::int32_t unit = 0; unit < flow[e]; ++unit) {
                const std::size_t c = at(graph.detected[e]);
                pairs.push_back(MatchedPair{member(referenceGroups, treesOf, r, treesMatched++),
                                            member(detectedGroups, topsOf, c, topsHandedOut[c]++)});
            }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const MatchedPair& a, const MatchedPair& b) { return a.reference < b.reference; });
    return pairs;
}

}  // namespace forest::match
