#include "treematch/matching.h"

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
        std::sort(row.begin(), row.end());
        for (const auto& [j, cost] : row) {
            graph.detected.push_back(j);
            graph.cost.push_back(cost);
        }
        graph.start.push_back(graph.detected.size());
    }
    return graph;
}

// Reference trees are taken one by one in file order. Potentials keep every
// reduced cost (cost - rowPotential - columnPotential) non-negative and zero
// on matched pairs, so each search is a Dijkstra over the alternating paths
// from the new tree; a free detected top always has potential zero, so the
// nearest one ends the cheapest augmenting path. When no free top can be
// reached, the matching is already as large as it can be, but the new tree
// may still replace a matched tree more cheaply: the cheapest alternating
// path to a matched tree r costs (its reduced length) + (source potential) -
// (potential of r), and when that is negative the path is shifted and r
// drops out. Either way, after each tree the matching is a cheapest one among
// the largest matchings of the trees taken so far.
class Assignment {
public:
    Assignment(const CandidateGraph& graph, std::size_t rows, std::size_t columns)
        : graph_(graph),
          rowMatch_(rows, -1),
          columnMatch_(columns, -1),
          rowPotential_(rows, 0),
          columnPotential_(columns, 0),
          distance_(columns, UNREACHED),
          previousRow_(columns, -1),
          finalized_(columns, 0)
    {
    }

    void run()
    {
        for (std::size_t s = 0; s < rowMatch_.size(); ++s) search(static_cast<std::int32_t>(s));
    }

    const std::vector<std::int32_t>& rowMatch() const { return rowMatch_; }

private:
    static constexpr std::int64_t UNREACHED = std::numeric_limits<std::int64_t>::max();

    std::size_t at(std::int32_t index) const { return static_cast<std::size_t>(index); }

    void relax(std::int32_t row, std::int64_t rowDistance)
    {
        const std::size_t r = at(row);
        for (std::size_t e = graph_.start[r]; e < graph_.start[r + 1]; ++e) {
            const std::size_t j = at(graph_.detected[e]);
            if (finalized_[j]) continue;
            const std::int64_t d = rowDistance + graph_.cost[e] - rowPotential_[r] - columnPotential_[j];
            if (d < distance_[j]) {
                if (distance_[j] == UNREACHED) touched_.push_back(static_cast<std::int32_t>(j));
                distance_[j] = d;
                previousRow_[j] = row;
                heap_.emplace(d, static_cast<std::int32_t>(j));
            }
        }
    }

    void search(std::int32_t source)
    {
        relax(source, 0);
        std::int32_t freeColumn = -1;
        while (!heap_.empty()) {
            const auto [d, column] = heap_.top();
            heap_.pop();
            const std::size_t j = at(column);
            if (finalized_[j] || d != distance_[j]) continue;
            finalized_[j] = 1;
            settled_.push_back(column);
            if (columnMatch_[j] < 0) {
                freeColumn = column;
                break;
            }
            relax(columnMatch_[j], d);
        }

        if (freeColumn >= 0) {
            shiftPotentials(source, distance_[at(freeColumn)]);
            shiftPath(source, freeColumn);
        } else {
            // The cheapest replacement; at equal gain the first settled top.
            std::int32_t best = -1;
            std::int64_t bestGain = 0;
            for (const std::int32_t column : settled_) {
                const std::int64_t gain =
                    distance_[at(column)] + rowPotential_[at(source)] - rowPotential_[at(columnMatch_[at(column)])];
                if (gain < bestGain) {
                    bestGain = gain;
                    best = column;
                }
            }
            if (best >= 0) {
                shiftPotentials(source, distance_[at(best)]);
                rowMatch_[at(columnMatch_[at(best)])] = -1;
                shiftPath(source, best);
            }
        }

        for (const std::int32_t column : touched_) {
            distance_[at(column)] = UNREACHED;
            finalized_[at(column)] = 0;
        }
        touched_.clear();
        settled_.clear();
        heap_ = {};
    }

    // Makes the path of length `length` to the column ending it tight and
    // keeps every reduced cost non-negative: the settled columns (in the
    // order they were settled) up to that length, and their rows, move by
    // the length still missing.
    void shiftPotentials(std::int32_t source, std::int64_t length)
    {
        rowPotential_[at(source)] += length;
        for (const std::int32_t column : settled_) {
            const std::size_t j = at(column);
            if (distance_[j] > length) break;
            const std::int64_t shift = length - distance_[j];
            columnPotential_[j] -= shift;
            if (columnMatch_[j] >= 0) rowPotential_[at(columnMatch_[j])] += shift;
        }
    }

    // Moves every tree on the path back from `column` to the source one top
    // along; the source ends matched.
    void shiftPath(std::int32_t source, std::int32_t column)
    {
        for (;;) {
            const std::int32_t row = previousRow_[at(column)];
            const std::int32_t next = rowMatch_[at(row)];
            rowMatch_[at(row)] = column;
            columnMatch_[at(column)] = row;
            if (row == source) return;
            column = next;
        }
    }

    const CandidateGraph& graph_;
    std::vector<std::int32_t> rowMatch_;
    std::vector<std::int32_t> columnMatch_;
    std::vector<std::int64_t> rowPotential_;
    std::vector<std::int64_t> columnPotential_;
    // Per search; reset through touched_.
    std::vector<std::int64_t> distance_;
    std::vector<std::int32_t> previousRow_;
    std::vector<char> finalized_;
    std::vector<std::int32_t> touched_;
    std::vector<std::int32_t> settled_;
    // Smallest distance first; at equal distance the lower detected index.
    std::priority_queue<std::pair<std::int64_t, std::int32_t>, std::vector<std::pair<std::int64_t, std::int32_t>>,
                        std::greater<>>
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
    if (reference.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        detected.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Failure("too many trees to match");

    const CandidateGraph graph = findCandidates(reference, detected, limits);
    Assignment assignment(graph, reference.size(), detected.size());
    assignment.run();

    std::vector<MatchedPair> pairs;
    const std::vector<std::int32_t>& rowMatch = assignment.rowMatch();
    for (std::size_t i = 0; i < rowMatch.size(); ++i)
        if (rowMatch[i] >= 0) pairs.push_back(MatchedPair{static_cast<std::int32_t>(i), rowMatch[i]});
    return pairs;
}

}  // namespace forest::match
