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

// Successive shortest paths, one search per reference tree in file order
// (the Hungarian method on the sparse candidate pairs). Potentials keep every
// reduced cost (cost - treePotential - topPotential, and for a drop
// DROP - treePotential) non-negative and zero where the flow runs, so each
// search is a Dijkstra over the alternating paths from the new tree. It ends
// at the cheapest of: a free top (the matching grows), the drop of a tree
// reached on the way (that tree gives its top up along the path), or the new
// tree's own drop. After each tree the matching is a cheapest one among the
// largest matchings of the trees taken so far. A free top keeps potential
// zero. Trees dropped in earlier searches raise the potentials of their
// neighbours, so later searches through a crowded region reach a cheap drop
// early instead of exploring all of it.
class Assignment {
public:
    Assignment(const CandidateGraph& graph, std::size_t rows, std::size_t columns)
        : graph_(graph),
          rowMatch_(rows, -1),
          columnMatch_(columns, -1),
          rowPotential_(rows),
          columnPotential_(columns),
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
    static constexpr Cost UNREACHED{std::numeric_limits<std::int64_t>::max(), 0};

    std::size_t at(std::int32_t index) const { return static_cast<std::size_t>(index); }

    // The end of the search, reached through a free top or a tree's drop.
    struct End {
        Cost distance = UNREACHED;
        std::int32_t viaColumn = -1;
        std::int32_t viaRow = -1;
    };

    void relax(std::int32_t row, Cost rowDistance)
    {
        const std::size_t r = at(row);
        const Cost dropDistance = rowDistance + DROP - rowPotential_[r];
        if (dropDistance < end_.distance) end_ = End{dropDistance, -1, row};
        for (std::size_t e = graph_.start[r]; e < graph_.start[r + 1]; ++e) {
            const std::size_t j = at(graph_.detected[e]);
            if (finalized_[j]) continue;
            const Cost d = rowDistance + Cost{0, graph_.cost[e]} - rowPotential_[r] - columnPotential_[j];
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
        end_ = End{};
        relax(source, Cost{});
        // Tops at the end's distance are still settled (their potentials do
        // not move) but never replace the end found first.
        while (!heap_.empty() && !(end_.distance < heap_.top().first)) {
            const auto [d, column] = heap_.top();
            heap_.pop();
            const std::size_t j = at(column);
            if (finalized_[j] || d != distance_[j]) continue;
            finalized_[j] = 1;
            settled_.push_back(column);
            if (columnMatch_[j] < 0) {
                // A free top's potential is zero: the end lies at the same distance.
                if (d < end_.distance) end_ = End{d, column, -1};
                continue;
            }
            relax(columnMatch_[j], d);
        }

        const Cost length = end_.distance;
        rowPotential_[at(source)] = rowPotential_[at(source)] + length;
        for (const std::int32_t column : settled_) {
            const std::size_t j = at(column);
            if (!(distance_[j] < length)) continue;
            const Cost shift = length - distance_[j];
            columnPotential_[j] = columnPotential_[j] - shift;
            rowPotential_[at(columnMatch_[j])] = rowPotential_[at(columnMatch_[j])] + shift;
        }

        if (end_.viaColumn >= 0) {
            shiftPath(source, end_.viaColumn);
        } else if (end_.viaRow != source) {
            // That tree gives its top up and stays unmatched.
            const std::int32_t column = rowMatch_[at(end_.viaRow)];
            rowMatch_[at(end_.viaRow)] = -1;
            shiftPath(source, column);
        }

        for (const std::int32_t column : touched_) {
            distance_[at(column)] = UNREACHED;
            finalized_[at(column)] = 0;
        }
        touched_.clear();
        settled_.clear();
        heap_ = {};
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
    std::vector<Cost> rowPotential_;
    std::vector<Cost> columnPotential_;
    // Per search; reset through touched_.
    End end_;
    std::vector<Cost> distance_;
    std::vector<std::int32_t> previousRow_;
    std::vector<char> finalized_;
    std::vector<std::int32_t> touched_;
    std::vector<std::int32_t> settled_;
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
