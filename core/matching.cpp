#include "core/matching.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>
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

// The candidate pairs of each reference tree, found from a grid of the tops
// whenever they are needed, never stored: however densely the trees lie
// within the distance limit, the memory stays that of the trees (the search
// keeps only the pairs of the matching). The pairs and their costs are the
// same at every call.
class Candidates {
public:
    Candidates(const std::vector<Tree>& reference, const std::vector<Tree>& detected, const MatchLimits& limits)
        : reference_(reference),
          detected_(detected),
          distanceLimit_(micrometres(limits.maxDistance)),
          limitHeight_(limits.maxHeightDifference.has_value()),
          heightLimit_(limitHeight_ ? micrometres(*limits.maxHeightDifference) : 0),
          // Square cells a little wider than the limit: a pair within the
          // limit (after rounding to micrometres) lies in the same or a
          // neighbouring cell, so each reference tree looks at 3 x 3 cells.
          cell_(std::max(limits.maxDistance, 0.001) * (1.0 + 1e-9) + 1e-5)
    {
        sorted_.reserve(detected.size());
        for (std::size_t j = 0; j < detected.size(); ++j)
            sorted_.emplace_back(cellOf(detected[j].x), cellOf(detected[j].y), static_cast<std::int32_t>(j));
        std::sort(sorted_.begin(), sorted_.end());
        indexColumns();
    }

    std::size_t rows() const { return reference_.size(); }

    // fn(detected index, cost in micrometres) for each candidate top of the
    // reference tree `row`, in no particular order.
    template <class Fn>
    void forEach(std::int32_t row, Fn&& fn) const
    {
        forEachOf(row, [](std::int32_t, double, double) { return true; }, fn);
    }

    // The same for the tops that take(index, dx, dy) accepts (the others
    // cost no distance).
    template <class Take, class Fn>
    void forEachOf(std::int32_t row, Take&& take, Fn&& fn) const
    {
        const Tree& r = reference_[static_cast<std::size_t>(row)];
        const std::int64_t cx = cellOf(r.x);
        const std::int64_t cy = cellOf(r.y);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            // Cells (cx + dx, cy - 1 .. cy + 1) are one run of the sorted keys.
            const auto [first, last] = run(cx + dx, cy - 1, cy + 1);
            for (auto it = first; it != last; ++it) {
                const std::int32_t j = std::get<2>(*it);
                const Tree& d = detected_[static_cast<std::size_t>(j)];
                if (!take(j, d.x - r.x, d.y - r.y)) continue;
                const std::int64_t cost = micrometres(std::hypot(d.x - r.x, d.y - r.y));
                if (cost > distanceLimit_) continue;
                if (limitHeight_ && micrometres(std::fabs(d.height - r.height)) > heightLimit_) continue;
                fn(j, cost);
            }
        }
    }

    // Every candidate of `row` as (cost, detected index), cheapest first.
    void collect(std::int32_t row, std::vector<std::pair<std::int64_t, std::int32_t>>& out) const
    {
        out.clear();
        forEach(row, [&out](std::int32_t j, std::int64_t cost) { out.emplace_back(cost, j); });
        std::sort(out.begin(), out.end());
    }

private:
    using Key = std::tuple<std::int64_t, std::int64_t, std::int32_t>;  // cell column, cell row, detected index
    using Iterator = std::vector<Key>::const_iterator;

    std::int64_t cellOf(double v) const { return static_cast<std::int64_t>(std::floor(v / cell_)); }

    // Where the tops' cells span not many more columns than there are tops,
    // the start of each column's run in the sorted keys, so that a search
    // for a cell's run stays within its column; else (tops spread far apart)
    // it searches all keys.
    void indexColumns()
    {
        if (sorted_.empty()) return;
        firstColumn_ = std::get<0>(sorted_.front());
        // Below 2^42 (values within VALUE_LIMIT, cells wider than 1 mm).
        const std::int64_t columns = std::get<0>(sorted_.back()) - firstColumn_ + 1;
        if (columns > static_cast<std::int64_t>(4 * sorted_.size() + 1024)) return;
        columnStart_.assign(static_cast<std::size_t>(columns) + 1, 0);
        for (const Key& k : sorted_) ++columnStart_[static_cast<std::size_t>(std::get<0>(k) - firstColumn_) + 1];
        for (std::size_t i = 1; i < columnStart_.size(); ++i) columnStart_[i] += columnStart_[i - 1];
    }

    // The keys of the cells (column, row0 .. row1).
    std::pair<Iterator, Iterator> run(std::int64_t column, std::int64_t row0, std::int64_t row1) const
    {
        Iterator begin = sorted_.begin(), end = sorted_.end();
        if (!columnStart_.empty()) {
            if (column < firstColumn_ || column - firstColumn_ >= static_cast<std::int64_t>(columnStart_.size()) - 1) return {end, end};
            const auto c = static_cast<std::size_t>(column - firstColumn_);
            end = begin + static_cast<std::ptrdiff_t>(columnStart_[c + 1]);
            begin += static_cast<std::ptrdiff_t>(columnStart_[c]);
        }
        const auto first = std::lower_bound(begin, end, Key{column, row0, std::numeric_limits<std::int32_t>::min()});
        return {first, std::upper_bound(first, end, Key{column, row1, std::numeric_limits<std::int32_t>::max()})};
    }

    const std::vector<Tree>& reference_;
    const std::vector<Tree>& detected_;
    std::int64_t distanceLimit_;
    bool limitHeight_;
    std::int64_t heightLimit_;
    double cell_;
    std::vector<Key> sorted_;
    std::int64_t firstColumn_ = 0;
    std::vector<std::size_t> columnStart_;  // per column from firstColumn_; empty: all keys searched
};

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
    Assignment(const Candidates& candidates, std::vector<std::int32_t> columnCapacity)
        : candidates_(candidates),
          rows_(candidates.rows()),
          kept_(rows_),
          firstFlow_(rows_),
          columnCapacity_(std::move(columnCapacity)),
          columnUsed_(columnCapacity_.size(), 0),
          columnFlowRows_(columnCapacity_.size()),
          rowPotential_(rows_),
          columnPotential_(columnCapacity_.size()),
          rowDistance_(rows_, UNREACHED),
          previousColumnOfRow_(rows_, NONE),
          distance_(columnCapacity_.size(), UNREACHED),
          previousRow_(columnCapacity_.size(), NONE),
          finalized_(columnCapacity_.size(), 0)
    {
    }

    // One unit from a tree of the given group of reference trees.
    void addTree(std::int32_t group) { search(group); }

    // The pairs of the matching as (group of trees, group of tops, units),
    // in that order.
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> flow() const
    {
        std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> pairs;
        for (std::size_t r = 0; r < rows_; ++r)
            if (firstFlow_[r].column != NONE)
                pairs.emplace_back(static_cast<std::int32_t>(r), firstFlow_[r].column, firstFlow_[r].units);
        for (const auto& [key, units] : moreFlow_)
            pairs.emplace_back(static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffu), units);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }

private:
    static constexpr Cost UNREACHED{std::numeric_limits<std::int64_t>::max(), 0};
    static constexpr std::int32_t NONE = -1;

    std::size_t at(std::int32_t index) const { return static_cast<std::size_t>(index); }

    // The end of the search, reached through a free top or a tree's drop.
    struct End {
        Cost distance = UNREACHED;
        std::int32_t viaColumn = -1;
        std::int32_t viaRow = -1;
    };

    // A pair is the group of reference trees (row) and the group of tops
    // (column); previousColumnOfRow_ names the pair of the matching along
    // which a row was reached (NONE: the source), previousRow_ the pair that
    // reached a column.
    void reach(std::int32_t row, Cost distance, std::int32_t column)
    {
        rowDistance_[at(row)] = distance;
        previousColumnOfRow_[at(row)] = column;
        reachedRows_.push_back(row);
        relax(row, distance);
    }

    // The candidates of a row are offered cheapest first, and only up to the
    // cost of the first free top among them (ties included): a dearer top
    // lies strictly farther than that free top (potentials of tops are at
    // most zero, and zero while free), so the search ends before it could
    // settle it, and offering it would change nothing. The order of the
    // offers does not matter: each top is offered once by a row, and ties
    // between tops are broken by the heap's (distance, top). The cheapest
    // candidates of each row are kept (PREFIX of them at first, more for a
    // row whose kept tops are all taken, while PREFIX_BUDGET allows); a row
    // that needs more has them found again.
    void relax(std::int32_t row, Cost rowDistance)
    {
        const std::size_t r = at(row);
        const Cost dropDistance = rowDistance + DROP - rowPotential_[r];
        if (dropDistance < end_.distance) end_ = End{dropDistance, -1, row};
        bool freeFound = false;
        std::int64_t freeCost = 0;
        // False once the offers reach beyond the first free top's cost.
        const auto offer = [&](std::int32_t column, std::int64_t cost) {
            if (freeFound && cost > freeCost) return false;
            const std::size_t j = at(column);
            if (!freeFound && columnUsed_[j] < columnCapacity_[j]) {
                freeFound = true;
                freeCost = cost;
            }
            if (finalized_[j]) return true;
            const Cost d = rowDistance + Cost{0, cost} - rowPotential_[r] - columnPotential_[j];
            if (d < distance_[j]) {
                if (distance_[j] == UNREACHED) touched_.push_back(column);
                distance_[j] = d;
                previousRow_[j] = row;
                heap_.emplace(d, column);
            }
            return true;
        };
        Kept& kept = kept_[r];
        if (kept.count == NOT_KEPT) {
            all_.clear();
            keep(row, PREFIX);
        }
        for (std::size_t k = kept.start; k < std::size_t{kept.start} + kept.count; ++k)
            if (!offer(prefix_[k].column, prefix_[k].cost)) return;
        if (kept.complete) return;
        // Every kept top is taken (or ties of the free one lie beyond): all
        // candidates, kept whole while the budget allows, else found again
        // and offered up to the cheapest free top's cost in any order.
        if (room_) {
            all_.clear();
            candidates_.forEach(row, [this](std::int32_t column, std::int64_t cost) { all_.emplace_back(cost, column); });
            if (prefix_.size() + all_.size() <= PREFIX_BUDGET) {
                std::sort(all_.begin(), all_.end());
                keep(row, all_.size());
                for (const auto& [cost, column] : all_)
                    if (!offer(column, cost)) return;
                return;
            }
            room_ = false;
        }
        // The cheapest free top first (the distances of the free tops alone),
        // then the tops within its cost; a top whose squared offset lies
        // beyond that cost by a micrometre (far more than the rounding of
        // either) costs more, and its distance is not taken.
        const auto free = [this](std::int32_t column, double, double) {
            return columnUsed_[at(column)] < columnCapacity_[at(column)];
        };
        candidates_.forEachOf(row, free, [&](std::int32_t, std::int64_t cost) {
            if (!freeFound || cost < freeCost) {
                freeFound = true;
                freeCost = cost;
            }
        });
        if (!freeFound) {
            candidates_.forEach(row, offer);
            return;
        }
        const double reach = (static_cast<double>(freeCost) + 1.0) * 1e-6;
        const auto near = [reach](std::int32_t, double dx, double dy) { return dx * dx + dy * dy <= reach * reach; };
        candidates_.forEachOf(row, near, offer);
    }

    // Keeps the cheapest `count` of the candidates of `row` (all_, sorted;
    // found here when empty).
    void keep(std::int32_t row, std::size_t count)
    {
        if (all_.empty()) candidates_.collect(row, all_);
        Kept& kept = kept_[at(row)];
        kept.start = static_cast<std::uint32_t>(prefix_.size());
        kept.count = static_cast<std::uint32_t>(std::min(count, all_.size()));
        kept.complete = kept.count == all_.size();
        for (std::size_t k = 0; k < kept.count; ++k)
            prefix_.push_back(KeptCandidate{all_[k].second, static_cast<std::uint32_t>(all_[k].first)});
    }

    void search(std::int32_t source)
    {
        end_ = End{};
        reach(source, Cost{}, NONE);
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
            for (const std::int32_t row : columnFlowRows_[j])
                if (rowDistance_[at(row)] == UNREACHED) reach(row, d, column);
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
            const std::int32_t column = previousColumnOfRow_[at(end_.viaRow)];
            removeFlow(end_.viaRow, column);
            shiftPath(column);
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

    static std::uint64_t pairKey(std::int32_t row, std::int32_t column)
    {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32 | static_cast<std::uint32_t>(column);
    }

    void addFlow(std::int32_t row, std::int32_t column)
    {
        Flow& first = firstFlow_[at(row)];
        if (first.column == column) {
            ++first.units;
            return;
        }
        if (first.column == NONE)
            first = Flow{column, 1};
        else if (moreFlow_[pairKey(row, column)]++ > 0)
            return;
        columnFlowRows_[at(column)].push_back(row);
    }

    void removeFlow(std::int32_t row, std::int32_t column)
    {
        Flow& first = firstFlow_[at(row)];
        if (first.column == column) {
            if (--first.units > 0) return;
            first.column = NONE;
        } else {
            const auto it = moreFlow_.find(pairKey(row, column));
            if (--it->second > 0) return;
            moreFlow_.erase(it);
        }
        auto& rows = columnFlowRows_[at(column)];
        rows.erase(std::find(rows.begin(), rows.end(), row));
    }

    // Every group on the path back from `column` to the source moves one
    // unit one top along: the pair that reached each top gains a unit, the
    // pair along which its group was reached loses one.
    void shiftPath(std::int32_t column)
    {
        for (;;) {
            const std::int32_t row = previousRow_[at(column)];
            addFlow(row, column);
            const std::int32_t backward = previousColumnOfRow_[at(row)];
            if (backward == NONE) return;  // the source
            removeFlow(row, backward);
            column = backward;
        }
    }

    // Costs are at most micrometres(LIMIT_MAXIMUM), well within 32 bits.
    struct KeptCandidate {
        std::int32_t column;
        std::uint32_t cost;
    };
    struct Kept {
        std::uint32_t start = 0;
        std::uint32_t count = NOT_KEPT;
        bool complete = false;
    };
    static constexpr std::uint32_t NOT_KEPT = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t PREFIX = 16;
    static constexpr std::size_t PREFIX_BUDGET = std::size_t{1} << 24;  // kept candidates, 8 bytes each

    const Candidates& candidates_;
    std::size_t rows_;
    std::vector<Kept> kept_;
    bool room_ = true;  // false once a row's candidates did not fit the budget
    std::vector<KeptCandidate> prefix_;
    std::vector<std::pair<std::int64_t, std::int32_t>> all_;
    // The matching: the units of each pair, the first pair of a group of
    // trees beside it (a single tree has no other), the others of a group by
    // pairKey; and per group of tops the groups of trees it is paired with,
    // in the order the pairs were made (the search goes back along them in
    // that order).
    struct Flow {
        std::int32_t column = NONE;
        std::int32_t units = 0;
    };
    std::vector<Flow> firstFlow_;
    std::unordered_map<std::uint64_t, std::int32_t> moreFlow_;
    std::vector<std::int32_t> columnCapacity_;
    std::vector<std::int32_t> columnUsed_;
    std::vector<std::vector<std::int32_t>> columnFlowRows_;
    std::vector<Cost> rowPotential_;
    std::vector<Cost> columnPotential_;
    // Per search; reset through reachedRows_ and touched_.
    End end_;
    std::vector<Cost> rowDistance_;
    std::vector<std::int32_t> previousColumnOfRow_;
    std::vector<Cost> distance_;
    std::vector<std::int32_t> previousRow_;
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

// The groups of the reference trees, with (only when some trees coincide) a
// copy of the first tree of each and the trees of each group of several.
struct ReferenceTrees::Grouped {
    Groups groups;
    std::vector<Tree> firstCopy;
    std::vector<std::vector<std::int32_t>> members;
};

namespace {

void checkCount(const std::vector<Tree>& trees)
{
    if (trees.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Failure("too many trees to match");
}

// The trees of each group of several, in file order.
std::vector<std::vector<std::int32_t>> membersOf(const Groups& groups)
{
    std::vector<std::vector<std::int32_t>> members(groups.size.size());
    for (std::size_t i = 0; i < groups.groupOf.size(); ++i) {
        const auto g = static_cast<std::size_t>(groups.groupOf[i]);
        if (groups.size[g] > 1) members[g].push_back(static_cast<std::int32_t>(i));
    }
    return members;
}

}  // namespace

ReferenceTrees::ReferenceTrees(const std::vector<Tree>& trees, const MatchLimits& limits) : trees_(&trees), limits_(limits)
{
    checkLimits(limits);
    checkCount(trees);
    auto grouped = std::make_unique<Grouped>();
    grouped->groups = groupCoincident(trees, limits.maxHeightDifference.has_value());
    // Without coincident trees every group is its one tree: no copy is made.
    if (grouped->groups.firstTree.size() < trees.size()) {
        grouped->firstCopy = firstTrees(trees, grouped->groups);
        grouped->members = membersOf(grouped->groups);
    }
    grouped_ = std::move(grouped);
}

ReferenceTrees::ReferenceTrees(ReferenceTrees&&) noexcept = default;
ReferenceTrees& ReferenceTrees::operator=(ReferenceTrees&&) noexcept = default;
ReferenceTrees::~ReferenceTrees() = default;

std::vector<MatchedPair> matchTrees(const std::vector<Tree>& reference, const std::vector<Tree>& detected,
                                    const MatchLimits& limits)
{
    return matchTrees(ReferenceTrees(reference, limits), detected);
}

std::vector<MatchedPair> matchTrees(const ReferenceTrees& reference, const std::vector<Tree>& detected)
{
    const auto at = [](std::int32_t index) { return static_cast<std::size_t>(index); };
    checkCount(detected);
    const MatchLimits& limits = reference.limits();
    const ReferenceTrees::Grouped& referenceGrouped = reference.grouped();
    const Groups& referenceGroups = referenceGrouped.groups;
    const Groups detectedGroups = groupCoincident(detected, limits.maxHeightDifference.has_value());
    // Without coincident trees every group is its one tree: no copy is made.
    std::vector<Tree> detectedCopy;
    if (detectedGroups.firstTree.size() < detected.size()) detectedCopy = firstTrees(detected, detectedGroups);
    const std::vector<Tree>& referenceFirst =
        referenceGrouped.firstCopy.empty() ? reference.trees() : referenceGrouped.firstCopy;
    const std::vector<Tree>& detectedFirst = detectedCopy.empty() ? detected : detectedCopy;
    const Candidates candidates(referenceFirst, detectedFirst, limits);
    Assignment assignment(candidates, detectedGroups.size);
    for (const std::int32_t group : referenceGroups.groupOf) assignment.addTree(group);

    // The pairs of each group pair go to the group's trees and tops in file
    // order: the earlier trees of a group are the matched ones.
    const std::vector<std::vector<std::int32_t>>& treesOf = referenceGrouped.members;
    const std::vector<std::vector<std::int32_t>> topsOf = membersOf(detectedGroups);
    const auto member = [](const Groups& groups, const std::vector<std::vector<std::int32_t>>& members, std::size_t group,
                           std::size_t k) {
        return groups.size[group] > 1 ? members[group][k] : groups.firstTree[group];
    };
    std::vector<std::size_t> topsHandedOut(detectedGroups.size.size(), 0);
    std::vector<MatchedPair> pairs;
    std::int32_t row = -1;
    std::size_t treesMatched = 0;
    for (const auto& [group, column, units] : assignment.flow()) {
        if (group != row) treesMatched = 0;
        row = group;
        const std::size_t r = at(group);
        const std::size_t c = at(column);
        for (std::int32_t unit = 0; unit < units; ++unit)
            pairs.push_back(MatchedPair{member(referenceGroups, treesOf, r, treesMatched++),
                                        member(detectedGroups, topsOf, c, topsHandedOut[c]++)});
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const MatchedPair& a, const MatchedPair& b) { return a.reference < b.reference; });
    return pairs;
}

}  // namespace forest::match
